// Undo marks case by case: copies once per mark, re-creation at the old address, the ids that
// answer false, removal from the middle, compressed copies checked by an independent decoder,
// lock and watch, the layout of the rollback units, and the errors with their texts.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <random>
#include <cstdio>
#include <string>
#include <vector>

#include "kelp/om/heap/om_heap_fixture.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/sm/bsm_private.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"

using namespace omtest;
using testkit::caught;
using testkit::raised_quietly;

namespace {

using Bytes = std::vector<unsigned char>;

// The caller passes the length because a cell has no size word to read it from. The result
// includes the four header bytes: class id in bytes 0 and 1, om_flags in bytes 2 and 3.
Bytes bytes_of(const OM_object_s* o, size_t n) {
  return Bytes((const unsigned char*)o, (const unsigned char*)o + n);
}

// The bytes that survive a roll-back as they were: all but the flags that marks and the heap own.
Bytes body_of(const OM_object_s* o, size_t n) {
  // Bytes 2 and 3 are om_flags, whose logged and allocated bits change as marks come and go.
  // Blanking them on both sides of a comparison leaves the class id, the size word and the
  // contents to be compared.
  Bytes b = bytes_of(o, n);
  b[2] = b[3] = 0;
  return b;
}

// A sized object whose bytes after the size word are zero: fresh blocks hold what was there.
OM_object_s* zeroed(int n) {
  // The size must be at least 8: with 8 nothing is filled, and with less the unsigned subtraction
  // would wrap to a huge length. The first 8 bytes stay as the allocator set them, since they hold
  // the header and the size word.
  OM_object_s* o = alloc_sized(n);
  std::memset((char*)o + 8, 0, (size_t)n - 8);
  return o;
}

class UndoTest : public BootedHeapTest {
 protected:
  // Returns what was logged since the previous call and moves read_ on. Tests also call it for
  // that effect alone, to drop earlier output so that the next search sees the lines of the step
  // under test.
  std::string log_since() { return testkit::text_since(log_, &read_); }
  long read_ = 0;
};

// ---- The layout of rollback units ----

TEST(UndoLayout, EveryRecordHoldsAsManyEntriesAsFitInSixteenKilobytesAfterItsFixedFields) {
  // The rule: capacity = (16384 - bytes of the record's fixed fields) / bytes of one entry, from
  // the real structures of this machine, and one entry more would not fit.
  struct Row {
    const char* record;
    // The bytes in front of the entry array, including the padding that the compiler or the struct
    // itself adds. Capacity is counted from here, so a new field in a head can cost entries.
    size_t fixed;
    size_t entry;
    size_t capacity;
    size_t whole;
  };
  const Row rows[] = {
      {"mark record (inline log entries)", sizeof(OM__mark_head_s), sizeof(OM__log_entry_s),
       OM__INLINE_LOG_ENTRIES, sizeof(OM__mark_s)},
      {"log overflow block", sizeof(OM__log_block_head_s), sizeof(OM__log_entry_s),
       OM__LOG_ENTRIES_PER_UNIT, sizeof(OM__log_block_s)},
      {"allocation entry block", sizeof(OM__alloc_block_head_s), sizeof(OM__alloc_entry_s),
       OM__ALLOC_ENTRIES_PER_UNIT, sizeof(OM__alloc_block_s)},
      {"backup data block (bytes)", sizeof(OM__backup_block_head_s), 1, OM__BACKUP_BYTES_PER_UNIT,
       sizeof(OM__backup_block_s)},
  };
  // With 8-byte pointers a log block has 16 fixed bytes and 32-byte entries: (16384 - 16) / 32
  // gives 511, which fill 16368 bytes, and a 512th entry would end at 16400. The allocation block
  // has 32 fixed bytes, also holds 511 entries and fills its 16384 bytes exactly.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.record);
    EXPECT_EQ((16384 - r.fixed) / r.entry, r.capacity);
    EXPECT_LE(r.whole, 16384u);
    EXPECT_GT(r.fixed + (r.capacity + 1) * r.entry, 16384u);
    std::printf("%s: %zu\n", r.record, r.capacity);
  }
  // Entries hold pointers and pointer-wide keys.
  EXPECT_EQ(3 * sizeof(void*) + 8, sizeof(OM__log_entry_s));
  // The balance has no field of its own; it shares a word with the block pointer. That keeps an
  // entry at four pointers, 32 bytes on a 64-bit machine, so two of them fill a 64-byte line.
  EXPECT_EQ(4 * sizeof(void*), sizeof(OM__alloc_entry_s));
}

TEST_F(UndoTest, NoAllocationEntryLiesAcrossTwoCacheLines) {
  // A tree walk reads a node's links, key and balance together: one entry across two lines
  // costs two misses. The padding of the fixed fields must not cost an entry of the unit.
  EXPECT_EQ((16384 - sizeof(void*) - 2 * sizeof(int32_t)) / sizeof(OM__alloc_entry_s),
            OM__ALLOC_ENTRIES_PER_UNIT);
  const int m = OM_place_undo_mark();
  // 600 is more than the 511 entries one unit holds with 8-byte pointers, so a second block must
  // be chained. The block being filled comes first in the chain and holds the remaining 89.
  for (int i = 0; i < 600; ++i) alloc_sized(24);
  int across = 0, blocks = 0;
  for (const OM__alloc_block_s* b = OM__ask_current_mark()->h.alloc_block; b != nullptr;
       b = b->head.next, ++blocks)
    for (int32_t i = 0; i < b->head.used; ++i) {
      // Compares the cache line of the entry's first byte with that of its last. With a 32-byte
      // head, entry i starts at 32 + 32 * i and ends within its line; with a 16-byte head, entry 1
      // would cover bytes 48 to 79 and lie across two.
      const uintptr_t first = (uintptr_t)&b->entries[i];
      if (first / 64 != (first + sizeof(OM__alloc_entry_s) - 1) / 64) ++across;
    }
  EXPECT_EQ(2, blocks);
  EXPECT_EQ(0, across);
  ASSERT_TRUE(OM_undo(m));
}

TEST(UndoLayout, TheKeyPatternLeavesTheTreeChoiceOfEveryAddressUnchanged) {
  // The tree of an address is (((a >> 10) ^ a) >> 7) modulo 1024 or 512; a key is the address
  // XOR a pointer-wide 0xAA.. pattern, and both must choose the same tree.
  EXPECT_EQ(sizeof(void*), sizeof(OM__KEY_PATTERN));
  // The pattern's bits alternate, and a shift by 10, an even number, lines them up again. In (a >>
  // 10) ^ a the pattern therefore cancels out, except in the top ten bits, which the index does
  // not use. For 0x7f0000001238 the low bits give (0x1238 ^ 0x4) >> 7 = 36, with or without the
  // pattern.
  auto tree = [](uintptr_t a, unsigned n) { return (unsigned)((((a >> 10) ^ a) >> 7) % n); };
  const uintptr_t addresses[] = {0x0, 0x8, 0x7f0000001238, 0x55aa00ff0040, UINTPTR_MAX & ~7u,
                                 0x123456789abcdef0 & ~(uintptr_t)7};
  for (uintptr_t a : addresses) {
    EXPECT_EQ(tree(a, 1024), tree(a ^ OM__KEY_PATTERN, 1024)) << std::hex << a;
    EXPECT_EQ(tree(a, 512), tree(a ^ OM__KEY_PATTERN, 512)) << std::hex << a;
    // Address 0 maps to the pattern itself, the key that marks a freed entry. A live object's key
    // must differ from it, or its entry would be taken for a freed one.
    if (a != 0) {
      EXPECT_NE(a ^ OM__KEY_PATTERN, OM__KEY_PATTERN) << "only address 0 gives the freed key";
    }
  }
}

// ---- Copies ----

TEST_F(UndoTest, AnObjectIsCopiedOnceInEachMarkBeforeItsFirstWrite) {
  OM_object_s* o = zeroed(64);
  const Bytes before = body_of(o, 64);
  OM_place_undo_mark();
  // The first turn finds the logged flag clear and copies the object. The other two find it set
  // and skip OM__log, so the copy keeps the bytes from before the first write.
  for (int i = 0; i < 3; ++i) ((unsigned char*)OM__log_if_unlogged(o))[10 + i] = 0x11;
  EXPECT_EQ(1, OM__ask_current_mark()->h.n_live);
  EXPECT_NE(0, o->om_flags & OM__logged_flag);
  const Bytes first = body_of(o, 64);
  const int second = OM_place_undo_mark();
  // Without this clearing, the next write would skip the copy and the second mark would have
  // nothing to restore. The first mark's copy is no substitute, because it holds bytes 10 to 12 as
  // they were before that mark's writes.
  EXPECT_EQ(0, o->om_flags & OM__logged_flag) << "a new mark clears the flag";
  ((unsigned char*)OM__log_if_unlogged(o))[20] = 0x22;
  ((unsigned char*)OM__log_if_unlogged(o))[21] = 0x22;
  EXPECT_EQ(1, OM__ask_current_mark()->h.n_live);
  ASSERT_TRUE(OM_undo(second));
  EXPECT_EQ(first, body_of(o, 64));
  // The first mark still holds its copy, so the object must count as logged again. With the flag
  // clear, a further write would copy the changed bytes into a mark that already has the original
  // ones.
  EXPECT_NE(0, o->om_flags & OM__logged_flag) << "the older mark's flag is back";
  // The second mark went with its roll-back, so id 0 now means the first one.
  ASSERT_TRUE(OM_undo(0));
  EXPECT_EQ(before, body_of(o, 64));
  EXPECT_EQ(0, o->om_flags & OM__logged_flag);
}

TEST_F(UndoTest, ObjectsAllocatedInTheMarkAreNeverCopied) {
  OM_place_undo_mark();
  OM_object_s* o = zeroed(40);
  // Both flags are set at allocation. The logged flag makes the write test pass without a copy,
  // which is enough because a roll-back of this mark frees the object instead of restoring it.
  EXPECT_EQ(OM__logged_flag | OM__allocated_in_mark_flag,
            o->om_flags & (OM__logged_flag | OM__allocated_in_mark_flag));
  ((unsigned char*)OM__log_if_unlogged(o))[9] = 1;
  EXPECT_EQ(0, OM__ask_current_mark()->h.n_live);
  EXPECT_EQ(1, OM__ask_current_mark()->h.n_alloc);
}

TEST_F(UndoTest, DeepAllocationTreesStayBalancedThroughRandomFrees) {
  // A tree gathers the objects of one 128-byte band in every 128 KB of addresses: thousands of
  // small objects give trees deep enough for every rotation, and random frees take them apart.
  std::mt19937 rng(7);
  // The mark has to come before the allocations, because its trees record just the objects made
  // while it is current. Freeing such an object in the same mark takes its entry out again, so the
  // loop below exercises removal.
  const int m = OM_place_undo_mark();
  std::vector<OM_object_s*> made;
  for (int i = 0; i < 60000; ++i) made.push_back(alloc_sized(24));
  EXPECT_EQ(0, OM__check_undo_trees());
  std::shuffle(made.begin(), made.end(), rng);
  for (size_t i = 0; i < made.size(); ++i) {
    free_sized(made[i]);
    // A check walks the trees in full, so it runs at one free in 5000, twelve times in this loop.
    // The first comes at index 0, right after the first removal.
    if (i % 5000 == 0) {
      ASSERT_EQ(0, OM__check_undo_trees()) << i;
    }
  }
  EXPECT_EQ(0, OM__ask_current_mark()->h.n_alloc);
  EXPECT_TRUE(OM_is_at_undo_mark());
  // Freed entries are reused: a second round takes no new entry block.
  const int units = OM__ask_current_mark()->h.alloc_units;
  // The second round makes as many objects as the first, so the entries freed above are just
  // enough. A rise in alloc_units would mean that freed entries were not taken from the free chain
  // before a new block.
  for (int i = 0; i < 60000; ++i) made[(size_t)i] = alloc_sized(24);
  EXPECT_EQ(units, OM__ask_current_mark()->h.alloc_units);
  EXPECT_EQ(0, OM__check_undo_trees());
  ASSERT_TRUE(OM_undo(m));
  EXPECT_TRUE(walk(0).empty());
  EXPECT_EQ(0, OM_check_storage());
}

// A reference AVL insertion that rebalances on the way back up, over nodes of its own.
struct RefNode {
  uintptr_t key;
  // Stays within -1, 0 and 1 between insertions. A step to 2 is not stored: ref_insert sees that
  // the node already leans to the side that grew and rotates instead.
  int balance = 0;  // right height - left height
  RefNode* left = nullptr;
  RefNode* right = nullptr;
};

// Lifts the child on the given side into its parent's place: with right true the right child rises
// and the old root becomes its left child. That child must exist. Balances are left alone, so the
// caller has to set them afterwards.
void ref_rotate(RefNode** root, bool right) {
  RefNode* c = right ? (*root)->right : (*root)->left;
  (right ? (*root)->right : (*root)->left) = right ? c->left : c->right;
  (right ? c->left : c->right) = *root;
  *root = c;
}

// Returns whether the subtree grew.
bool ref_insert(RefNode** root, RefNode* e) {
  // An empty place takes the new node, and the height there goes from 0 to 1. The true passed back
  // makes the parent adjust its balance. The node must arrive with null links and balance 0, as
  // RefNode starts out.
  if (*root == nullptr) {
    *root = e;
    return true;
  }
  RefNode* n = *root;
  // An equal key would go to the right. That case does not arise in this test, since the keys come
  // from objects that are live at the same time and so have distinct addresses.
  const bool side = !(e->key < n->key);
  const int d = side ? 1 : -1;
  // If the subtree kept its height, no balance from here up to the root changes, and the false is
  // handed upward to end the work.
  if (!ref_insert(side ? &n->right : &n->left, e)) return false;
  // The node leaned to the other side, so the growth evens it out. Its own height stays the same
  // and the ancestors need no change.
  if (n->balance == -d) {
    n->balance = 0;
    return false;
  }
  if (n->balance == 0) {
    n->balance = d;
    return true;
  }
  RefNode* c = side ? n->right : n->left;
  // The child leans the same way as the node, so one rotation is enough. Keys 1, 2, 3 in that
  // order: inserting 3 finds node 1 and its child 2 both leaning right, 2 rises above 1, and both
  // balances become 0. The subtree is back at its height from before the insertion, hence false.
  if (c->balance == d) {
    ref_rotate(root, side);
    n->balance = c->balance = 0;
    return false;
  }
  // The child leans the other way, so its inner child has to rise twice. Keys 1, 3, 2: first 2
  // rises above 3, then above 1, and ends as the root with 1 and 3 below it.
  RefNode* g = side ? c->left : c->right;
  ref_rotate(side ? &n->right : &n->left, !side);
  ref_rotate(root, side);
  // The grandchild's subtrees are shared out between the two nodes, and the one that receives the
  // shorter subtree leans away from it. The grandchild's old balance tells which one that is, so
  // it must be read for both nodes before it is reset. When the grandchild is itself the new node,
  // its balance is 0 and both nodes become even.
  n->balance = g->balance == d ? -d : 0;
  c->balance = g->balance == -d ? d : 0;
  g->balance = 0;
  return false;
}

// Whether a mark's tree has the reference tree's keys in its places and the same balances
// (the mark codes them 0 even, 1 left higher, 2 right higher).
bool same_shape(const OM__alloc_entry_s* a, const RefNode* r) {
  // Two null links match and a single null is a difference, so both trees must end at the same
  // places. The test also protects the reads below it, which follow both pointers.
  if (a == nullptr || r == nullptr) return a == nullptr && r == nullptr;
  // Turns the signed balance into the mark's code: -1 becomes 1, 0 stays 0 and 1 becomes 2. The
  // code sits in the two low bits of block_and_balance, so the mask of 3 drops the block pointer.
  const int code = r->balance == 0 ? 0 : r->balance < 0 ? 1 : 2;
  return a->key == r->key && (int)(a->block_and_balance & 3) == code &&
         same_shape(a->left, r->left) && same_shape(a->right, r->right);
}

TEST_F(UndoTest, AllocationTreesTakeTheShapeThatRebalancingOnTheWayUpGives) {
  // Objects of mixed sizes made before the mark, half of them freed again, leave holes all over
  // the heap, so the mark's allocations come back in no order of address: every tree must be
  // the one the reference insertion builds from its keys in the order they came.
  std::mt19937 rng(11);
  std::vector<OM_object_s*> before;
  // Sizes run from 16 to 328 bytes in steps of 8, for these objects and for the ones made under
  // the mark, so later requests can be served from the holes.
  for (int i = 0; i < 20000; ++i) before.push_back(alloc_sized(16 + 8 * (int)(rng() % 40)));
  std::shuffle(before.begin(), before.end(), rng);
  for (size_t i = 0; i < before.size() / 2; ++i) free_sized(before[i]);
  // Placed after the frees, so the holes belong to no mark. Had the mark come first, it would have
  // to keep the freed objects for its roll-back.
  const int mark_id = OM_place_undo_mark();
  std::vector<uintptr_t> keys;
  for (int i = 0; i < 40000; ++i)
    keys.push_back((uintptr_t)alloc_sized(16 + 8 * (int)(rng() % 40)) ^ OM__KEY_PATTERN);
  // Made at full length at once, because the trees keep pointers into this vector and growing it
  // would move the nodes.
  std::vector<RefNode> nodes(keys.size());
  std::vector<RefNode*> roots(OM__N_ALLOC_TREES, nullptr);
  // The order of insertion must be the order of allocation, since an AVL tree's shape depends on
  // it. Keys, not addresses, decide left and right: addresses ending in 08 and 20 give keys ending
  // in A2 and 8A, the other way round. The address is recovered from the key to choose the tree.
  for (size_t i = 0; i < keys.size(); ++i) {
    nodes[i].key = keys[i];
    const uintptr_t a = keys[i] ^ OM__KEY_PATTERN;
    ref_insert(&roots[(((a >> 10) ^ a) >> 7) % OM__N_ALLOC_TREES], &nodes[i]);
  }
  const OM__mark_s* mark = OM__ask_current_mark();
  int differing = 0;
  for (int t = 0; t < OM__N_ALLOC_TREES; ++t)
    if (!same_shape(mark->h.alloc_trees[t], roots[(size_t)t])) ++differing;
  EXPECT_EQ(0, differing);
  EXPECT_EQ(0, OM__check_undo_trees());
  ASSERT_TRUE(OM_undo(mark_id));
  // The roll-back freed the 40000 objects made under the mark. These are the half of the earlier
  // ones that was still live, and with no mark left their frees are recorded nowhere.
  for (size_t i = before.size() / 2; i < before.size(); ++i) free_sized(before[i]);
}

TEST_F(UndoTest, DeepLogTreesStayRedBlackAndRollBack) {
  std::vector<OM_object_s*> objects;
  // Made before the mark, so a write has to copy them and add a log entry. Objects made after it
  // would go into the allocation trees instead.
  for (int i = 0; i < 30000; ++i) objects.push_back(zeroed(24));
  const int m = OM_place_undo_mark();
  std::mt19937 rng(9);
  std::shuffle(objects.begin(), objects.end(), rng);
  for (OM_object_s* o : objects) ((unsigned char*)OM__log_if_unlogged(o))[8] = 0x61;
  EXPECT_EQ(30000, OM__ask_current_mark()->h.n_live);
  EXPECT_EQ(0, OM__check_undo_trees());
  // Frees 10000 objects that the mark has already copied. Their log entries must stay in the
  // trees, still in order, because the roll-back needs them to re-create the objects at their old
  // addresses.
  for (size_t i = 0; i < objects.size(); i += 3) free_sized(objects[i]);
  EXPECT_EQ(0, OM__check_undo_trees());
  ASSERT_TRUE(OM_undo(m));
  for (OM_object_s* o : objects) ASSERT_EQ(0, ((unsigned char*)o)[8]);
  EXPECT_EQ(objects.size(), walk(0).size());
}

TEST_F(UndoTest, AnObjectAllocatedAndFreedInOneMarkLeavesNothing) {
  OM_place_undo_mark();
  // No state from before the mark is involved, so the free cancels the allocation entry and no
  // copy is kept. The counters below must all return to 0, which also makes the mark count as
  // untouched.
  free_sized(zeroed(100));
  OM__free(OM__alloc_cell(kStub), (int)C, false);
  EXPECT_TRUE(OM_is_at_undo_mark());
  const OM__mark_s* m = OM__ask_current_mark();
  EXPECT_EQ(0, m->h.n_alloc);
  EXPECT_EQ(0, m->h.n_live);
  EXPECT_EQ(0, m->h.n_freed);
}

TEST_F(UndoTest, AnObjectAllocatedInOneMarkAndFreedInANewerOneComesBackAndGoesAgain) {
  const int first = OM_place_undo_mark();
  OM_object_s* o = zeroed(48);
  std::memset((char*)o + 8, 0x3C, 40);
  const Bytes kept = body_of(o, 48);
  OM_place_undo_mark();
  // The object is older than the current mark, so this free must keep a copy, unlike a free in the
  // mark that made the object.
  free_sized(o);
  ASSERT_TRUE(OM_undo(0));
  ASSERT_TRUE(OM_valid_pointer(o));
  EXPECT_EQ(kept, body_of(o, 48));
  EXPECT_NE(0, o->om_flags & OM__allocated_in_mark_flag) << "it belongs to the first mark again";
  // Works only if the first mark still lists the object as its own after the newer mark's free and
  // re-creation; otherwise the object would be left over in the walk.
  ASSERT_TRUE(OM_undo(first));
  EXPECT_TRUE(walk(0).empty());
  EXPECT_EQ(0, OM_check_storage());
}

// Frees the objects so that each block merges with free neighbours, rolls back, and expects
// every object at its old address with its old bytes.
TEST_F(UndoTest, FreedObjectsComeBackAtTheirOldAddressesAfterTheirBlocksMerged) {
  struct Case {
    const char* name;
    std::vector<int> sizes;
    std::vector<int> freed; // indices, in order
    bool cells;
  };
  const Case cases[] = {
      {"middle of three", {40, 64, 40}, {1}, false},
      {"all three, left to right", {40, 64, 40}, {0, 1, 2}, false},
      {"all three, outer first", {40, 64, 40}, {0, 2, 1}, false},
      {"next to the chunk's free tail", {24, 300}, {1}, false},
      {"large and small", {70000, 16, 5000}, {1, 0, 2}, false},
      {"cells", {0, 0, 0}, {2, 0, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OM_object_s*> objects;
    std::vector<Bytes> kept;
    for (int n : c.sizes) {
      OM_object_s* o = c.cells ? OM__alloc_cell(kStub) : zeroed(n);
      const size_t size = c.cells ? C : (size_t)n;
      // Filling starts at byte 8 to spare the header and the size word. Adding the object's index
      // gives neighbours different contents: byte 8 is 56 in the first object and 57 in the
      // second, so bytes restored to the wrong place show up.
      for (size_t i = 8; i < size; ++i) ((unsigned char*)o)[i] = (unsigned char)(i * 7 + objects.size());
      objects.push_back(o);
      kept.push_back(body_of(o, size));
    }
    // A last object keeps the chunk from being trimmed when the others go.
    OM_object_s* anchor = zeroed(8);
    const int mark = OM_place_undo_mark();
    // The order of the frees decides which free neighbours a block merges with. The roll-back has
    // to cut the old blocks out of whatever larger free block resulted.
    for (int i : c.freed)
      OM__free(objects[i], c.cells ? (int)C : OM__sizeof_object(objects[i]), false);
    ASSERT_TRUE(OM_undo(mark));
    for (size_t i = 0; i < objects.size(); ++i) {
      ASSERT_TRUE(OM_valid_pointer(objects[i])) << i;
      EXPECT_EQ(kept[i], body_of(objects[i], kept[i].size())) << i;
    }
    EXPECT_EQ(0, OM_check_storage());
    EXPECT_EQ(objects.size() + 1, walk(0).size());
    // Clears the heap for the next case, whose count of objects plus one assumes that nothing is
    // left. The mark is gone by now, so the objects are really freed.
    for (OM_object_s* o : objects) OM__free(o, c.cells ? (int)C : OM__sizeof_object(o), false);
    free_sized(anchor);
  }
}

TEST_F(UndoTest, AFreedObjectComesBackAfterItsMarkMergedIntoTheOlderOne) {
  OM_object_s* a = zeroed(40);
  OM_object_s* b = zeroed(56);
  OM_object_s* c = zeroed(40);
  std::memset((char*)b + 8, 0x77, 48);
  const Bytes kept = body_of(b, 56);
  const int first = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(a))[9] = 1;
  const int second = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(b))[9] = 2;
  free_sized(b);
  free_sized(c);
  // The older mark takes over what the newer one recorded. It has no copy of b or c, so it needs
  // both, and they count as freed objects there. For b the copy was taken before byte 9 was set to
  // 2.
  OM_remove_undo_mark(second);
  EXPECT_EQ(first, OM_ask_latest_undo_mark());
  EXPECT_EQ(2, OM__ask_current_mark()->h.n_freed);
  ASSERT_TRUE(OM_undo(first));
  EXPECT_EQ(kept, body_of(b, 56)) << "the copy from before the write, not the one at the free";
  EXPECT_TRUE(OM_valid_pointer(c));
  EXPECT_EQ(0, ((unsigned char*)a)[9]);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(UndoTest, RemovingTheMiddleOfThreeMarksKeepsEverythingForTheOldest) {
  OM_object_s* x = zeroed(32);
  OM_object_s* y = zeroed(32);
  OM_object_s* z = zeroed(32);
  const Bytes xs = body_of(x, 32), ys = body_of(y, 32), zs = body_of(z, 32);
  // The first mark gets a copy of x and the allocation of made1. The second copies x again, y and
  // made1, and records made2. The third copies z and records the frees of y and made2.
  const int m1 = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(x))[8] = 1;
  OM_object_s* made1 = zeroed(24);
  const int m2 = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(x))[9] = 2;
  ((unsigned char*)OM__log_if_unlogged(y))[8] = 3;
  ((unsigned char*)OM__log_if_unlogged(made1))[8] = 4;
  OM_object_s* made2 = zeroed(24);
  const int m3 = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(z))[8] = 5;
  free_sized(y);
  free_sized(made2);
  // When both marks have a copy of x, the first mark's must win, since it is the older state. The
  // copy of y has to move down, or m1 could not restore it. The allocation of made2 lies after m1
  // too, so its later free must not bring it back for good.
  OM_remove_undo_mark(m2);
  EXPECT_FALSE(OM_is_valid_undo_mark(m2));
  EXPECT_TRUE(OM_is_valid_undo_mark(m1));
  EXPECT_TRUE(OM_is_valid_undo_mark(m3));
  OM_statistics_s st;
  OM_ask_statistics(&st);
  EXPECT_EQ(2, st.n_rollbacks_possible);
  ASSERT_TRUE(OM_undo(m1));
  EXPECT_EQ(xs, body_of(x, 32));
  EXPECT_EQ(ys, body_of(y, 32));
  EXPECT_EQ(zs, body_of(z, 32));
  EXPECT_EQ(3u, walk(0).size()) << "objects made under the marks are gone";
  EXPECT_EQ(0, OM_check_storage());
  EXPECT_EQ(-1, OM_ask_latest_undo_mark());
}

TEST_F(UndoTest, RemovingTheOldestMarkForgetsItAndKeepsTheNewerOnes) {
  OM_object_s* o = zeroed(32);
  const int m1 = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(o))[8] = 1;
  const int m2 = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(o))[8] = 2;
  // No older mark exists to take over the records, so they are dropped and the write of 1 becomes
  // permanent. Rolling back to m2 then gives 1, not the 0 from before m1.
  OM_remove_undo_mark(m1);
  ASSERT_TRUE(OM_undo(m2));
  EXPECT_EQ(1, ((unsigned char*)o)[8]);
  EXPECT_FALSE(OM_undo(m1));
}

// ---- Ids ----

TEST_F(UndoTest, IdZeroIsTheCurrentMarkAndAnUnknownIdChangesNothing) {
  EXPECT_FALSE(OM_undo(0)) << "no mark";
  EXPECT_FALSE(OM_undo_to_after_mark(0));
  EXPECT_TRUE(OM_is_at_undo_mark());
  OM_object_s* o = zeroed(32);
  const int m1 = OM_place_undo_mark();
  const int m2 = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(o))[8] = 9;
  OM_object_s* made = zeroed(24);
  // Id 0 is absent from this list because it names the current mark. The byte and the new object
  // are checked after the loop, since a refused id must leave the heap as it was.
  for (int id : {m2 + 1, -1, 12345, INT_MAX}) {
    EXPECT_FALSE(OM_undo(id)) << id;
    EXPECT_FALSE(OM_undo_to_after_mark(id)) << id;
  }
  EXPECT_EQ(9, ((unsigned char*)o)[8]);
  EXPECT_TRUE(OM_valid_pointer(made));
  EXPECT_EQ(m2, OM_ask_latest_undo_mark());
  // Reaches back to m2 alone: the write and the allocation made since then are undone, and m1
  // becomes the current mark.
  ASSERT_TRUE(OM_undo(0));
  EXPECT_EQ(0, ((unsigned char*)o)[8]);
  EXPECT_FALSE(OM_valid_pointer(made));
  EXPECT_EQ(m1, OM_ask_latest_undo_mark());
  EXPECT_FALSE(OM_undo(m2)) << "a rolled-back mark is gone";
}

TEST_F(UndoTest, UndoToAfterMarkLeavesTheMarkCurrentAndEmpty) {
  OM_object_s* o = zeroed(32);
  const int m = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(o))[8] = 9;
  zeroed(24);
  free_sized(o);
  EXPECT_FALSE(OM_is_at_undo_mark());
  // Restores the write, the freed object and the extra allocation, then leaves the mark in place
  // with no records. The logged flag of o must be clear again, or the write of 7 below would go
  // uncopied.
  ASSERT_TRUE(OM_undo_to_after_mark(m));
  EXPECT_TRUE(OM_is_at_undo_mark());
  EXPECT_EQ(m, OM_ask_latest_undo_mark());
  EXPECT_EQ(0, ((unsigned char*)o)[8]);
  // The mark records again from here.
  ((unsigned char*)OM__log_if_unlogged(o))[8] = 7;
  EXPECT_FALSE(OM_is_at_undo_mark());
  ASSERT_TRUE(OM_undo(m));
  EXPECT_EQ(0, ((unsigned char*)o)[8]);
  OM_statistics_s st;
  OM_ask_statistics(&st);
  // One mark was set but two roll-backs were done: the one that kept the mark counts as well as
  // the one that ended it.
  EXPECT_EQ(1, st.n_rollmarks_set);
  EXPECT_EQ(2, st.n_rollbacks_done);
  EXPECT_EQ(0, st.n_rollbacks_possible);
}

TEST_F(UndoTest, ABadIdRaisesNoSuchUndoMarkWithItsText) {
  const int m = OM_place_undo_mark();
  struct Row {
    const char* call;
    std::function<void()> f;
    const char* text;
  };
  const Row rows[] = {
      {"remove", [&] { OM_remove_undo_mark(m + 1); }, "No such undo mark"},
      {"set importance", [&] { OM_set_undo_mark_importance(m + 1, true); }, "No such undo mark: 2"},
      {"ask importance", [&] { OM_ask_undo_mark_importance(m + 1); }, "No such undo mark"},
      {"set compressed", [&] { OM_set_markpoint_compressed(m + 1, true); }, "No such undo mark"},
  };
  for (const Row& r : rows) {
    std::string message;
    EXPECT_EQ(OM__code_no_such_mark, raised_quietly(r.f, &message)) << r.call;
    EXPECT_NE(std::string::npos, message.find(r.text)) << r.call << ": " << message;
    // The plain text is also the beginning of the longer one, so finding it proves little. This
    // tells the calls that give no id apart from the one that does.
    if (std::string(r.text) == "No such undo mark") {
      EXPECT_EQ(std::string::npos, message.find("No such undo mark:")) << r.call;
    }
  }
  EXPECT_FALSE(OM_ask_undo_mark_importance(m));
  // The setter answers the previous importance, so the first call gives false and the later one
  // would give true.
  EXPECT_FALSE(OM_set_undo_mark_importance(m, true));
  EXPECT_TRUE(OM_ask_undo_mark_importance(m));
  EXPECT_TRUE(OM_set_undo_mark_importance(m, false));
}

TEST_F(UndoTest, MarkIdsRunOutAtTheLargestInt) {
  // The counter holds the id handed out last, so the next mark gets INT_MAX itself. The mark after
  // that must be refused without disturbing the current one.
  OM__set_mark_id_counter(INT_MAX - 1);
  EXPECT_EQ(INT_MAX, OM_place_undo_mark());
  std::string message;
  EXPECT_NE(0, raised_quietly([] { OM_place_undo_mark(); }, &message));
  EXPECT_NE(std::string::npos, message.find("Run out of mark point ids!")) << message;
  EXPECT_EQ(INT_MAX, OM_ask_latest_undo_mark());
}

// ---- Errors while logging ----

TEST_F(UndoTest, LoggingRefusesFreedBlocksAndStorageCopies) {
  OM_object_s* o = zeroed(32);
  OM_place_undo_mark();
  // With the default handler, a write to a freed block raises OM__code_freed_write before the log
  // makes its own tests. Taking the handler away lets OM__code_deleted_object show.
  OM_set_watch_handler(nullptr);
  std::string message;
  // The flags are set by hand to build states that ordinary calls here do not produce. They are
  // cleared after each attempt so that the next refusal has a single cause.
  o->om_flags |= OM__sm_copy_flag;
  EXPECT_EQ(OM__code_sm_copy, raised_quietly([&] { OM__log(o); }, &message));
  EXPECT_NE(std::string::npos, message.find("Attempt to write to an SM copy of an object - &")) << message;
  o->om_flags &= (uint16_t)~OM__sm_copy_flag;
  o->om_flags |= OM__allocated_in_mark_flag;
  EXPECT_EQ(OM__code_sm_copy, raised_quietly([&] { OM__log(o); }, &message));
  EXPECT_NE(std::string::npos, message.find("Allocated flag set without logged flag - &")) << message;
  o->om_flags &= (uint16_t)~OM__allocated_in_mark_flag;
  OM_object_s fake{OM_not_in_use, 0};
  EXPECT_EQ(OM__code_deleted_object, raised_quietly([&] { OM__log(&fake); }, &message));
  EXPECT_NE(std::string::npos, message.find("Attempt to write to a deleted object - &")) << message;
  EXPECT_EQ(0, OM__ask_current_mark()->h.n_live) << "nothing was copied";
}

// ---- Compressed copies ----

// The stored form of the object's copy in the current mark, decoded by the independent script.
std::string decode_with_python(const OM_object_s* o, size_t n, const testkit::TempDir& dir) {
  OM__mark_s* m = OM__ask_current_mark();
  const OM__log_entry_s* e = OM__find_log_entry(m, o);
  // A missing entry gives text that is not hexadecimal, so the caller's comparison fails with a
  // readable reason instead of following a null pointer.
  if (e == nullptr) return "no entry";
  // The string gets its full length first, because the read writes entry->length bytes straight
  // into it. That length counts the zero map as well as the bytes after it.
  std::string stored(e->length, '\0');
  OM__read_stored_copy(m, e, stored.data());
  testkit::spit(dir.path("copy.bin"), stored);
  const std::string script = std::string(ZR_SOURCE_DIR) + "/kelp/om/heap/om_undo_decode.py";
  return testkit::run_ok("/usr/bin/python3 " + testkit::shell_quoted(script) + " " +
                         testkit::shell_quoted(dir.path("copy.bin")) + " " + std::to_string(n) +
                         " " + std::to_string(e->flags >> OM__LOG_MAP_SHIFT));
}

std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

TEST_F(UndoTest, CompressedCopiesStoreAZeroMapAndTheNonZeroBytes) {
  ASSERT_TRUE(testkit::have("/usr/bin/python3", "python3"));
  testkit::TempDir dir("om_undo");
  // 100 bytes with 10 non-zero: the class id's low byte, the size word's low byte and 8 more;
  // the last byte is zero, so the map covers all 100 bytes in 13.
  OM_object_s* sparse = zeroed(100);
  // The values run from 0xAA to 0xF0, so none wraps to zero and the count of ten non-zero bytes
  // holds.
  for (int i = 10; i <= 80; i += 10) ((unsigned char*)sparse)[i] = (unsigned char)(0xA0 + i);
  // 24 bytes without a zero byte, the header included.
  OM_object_s* full = alloc_fixed();
  std::memset(full, 0x5D, 24);
  full->isa = 0x0101;
  full->om_flags = 0x0240;
  // 64 bytes whose only zeros are the header's and the size word's: 6 zeros against a map of 1.
  OM_object_s* dense = zeroed(64);
  std::memset((char*)dense + 8, 0x33, 56);
  // Zeros at 8..15 only and non-zero after: the map ends with the last zero byte.
  OM_object_s* head_zeros = zeroed(48);
  std::memset((char*)head_zeros + 16, 0x44, 32);
  struct Case {
    const char* name;
    OM_object_s* o;
    size_t n;
    // The map has one bit for each object byte up to the last zero byte, rounded up to whole
    // bytes. A last zero at byte 99 needs 13 bytes, at byte 15 it needs 2, at byte 7 it needs 1. A
    // length of 0 means that the copy is raw.
    uint32_t map;
    // Map and non-zero bytes together. The dense object has 58 non-zero bytes and a map of 1, so
    // 59 bytes stand for 64; the one with early zeros stores 2 + 34 = 36 for 48.
    uint32_t stored;
  };
  const Case cases[] = {
      {"100 bytes, 90 of them zero", sparse, 100, 13, 13 + 10},
      {"no zero byte", full, 24, 0, 24},
      {"few zeros early", dense, 64, 1, 1 + 58},
      {"zeros up to byte 15", head_zeros, 48, 2, 2 + 34},
  };
  std::vector<Bytes> before;
  // Taken before the mark, flags included. The decoded copy is compared with these bytes in full,
  // so the copy must be made before logging sets a flag in the header.
  for (const Case& c : cases) before.push_back(bytes_of(c.o, c.n));
  const int m = OM_place_undo_mark();
  EXPECT_FALSE(OM_set_markpoint_compressed(m, true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OM__log(c.o);
    const OM__log_entry_s* e = OM__find_log_entry(OM__ask_current_mark(), c.o);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(c.map, e->flags >> OM__LOG_MAP_SHIFT);
    EXPECT_EQ(c.stored, e->length);
    EXPECT_LE(e->flags >> OM__LOG_MAP_SHIFT, (c.n + 7) / 8);
    // The reference points into the array, so subtracting the array gives the index of the case
    // and of its saved bytes.
    EXPECT_EQ(hex(before[&c - cases]), decode_with_python(c.o, c.n, dir));
    std::memset((char*)c.o + 8, 0x99, c.n - 8);
  }
  // Turning compression off concerns later copies. The four already stored keep their form, and
  // the roll-back must still expand them by the map length in each entry.
  EXPECT_TRUE(OM_set_markpoint_compressed(m, false));
  ASSERT_TRUE(OM_undo(m));
  for (const Case& c : cases) {
    Bytes have = bytes_of(c.o, c.n);
    Bytes want = before[&c - cases];
    have[2] = have[3] = want[2] = want[3] = 0;
    EXPECT_EQ(want, have) << c.name;
  }
  // The class id 0x0101 was made up to avoid zero bytes, and the roll-back restored it faithfully.
  // The real id goes back before anything has to learn the object's size from its class.
  full->isa = kFixed;
}

TEST_F(UndoTest, ADecoderCheckFailsOnAWrongMap) {
  // The script refuses what the rule cannot produce, so its agreement above means something.
  ASSERT_TRUE(testkit::have("/usr/bin/python3", "python3"));
  testkit::TempDir dir("om_undo");
  const std::string script = std::string(ZR_SOURCE_DIR) + "/kelp/om/heap/om_undo_decode.py";
  // Bits 1, 2 and 7 of 0x79 are clear, so eight object bytes need three stored values while the
  // file has two. With seven object bytes, bit 7 falls outside and the two values suffice.
  testkit::spit(dir.path("bad.bin"), std::string("\x79\x07\x08", 3));
  int status = 0;
  testkit::run("/usr/bin/python3 " + script + " " + dir.path("bad.bin") + " 8 1 2>/dev/null",
               &status);
  EXPECT_NE(0, status) << "byte 7 is not in the map's zeros: a third non-zero byte is missing";
  EXPECT_EQ("00070800000000",
            testkit::run_ok("/usr/bin/python3 " + script + " " + dir.path("bad.bin") + " 7 1"))
      << "hand-written: map 0x79 makes bytes 0 and 3..6 zero, bytes 1 and 2 are 07 08";
}

// ---- Lock and watch ----

TEST_F(UndoTest, WritingALockedObjectRaisesAndPrintsIt) {
  OM_object_s* o = zeroed(32);
  OM_lock_object(o);
  EXPECT_TRUE(OM_is_object_locked(o));
  char address[32];
  std::snprintf(address, sizeof address, "&%p", (void*)o);
  // The round without a mark must come first, because the mark placed in the second stays current
  // for the checks after the loop.
  for (bool in_mark : {false, true}) {
    SCOPED_TRACE(in_mark ? "in a mark" : "without a mark");
    if (in_mark) OM_place_undo_mark();
    log_since();
    std::string message;
    // The lock leaves the ordinary logged flag clear, so the inline test goes on to OM__log, which
    // tells the handler. The handler raises before a copy is taken.
    EXPECT_EQ(OM__code_locked_write, raised_quietly([&] { OM__log_if_unlogged(o); }, &message));
    EXPECT_NE(std::string::npos,
              message.find(std::string("Attempt to write to locked object ") + address))
        << message;
    // The dump's first line names the object (without a world, by its class id alone).
    EXPECT_NE(std::string::npos, log_since().find(std::string("Object ") + address));
  }
  EXPECT_EQ(0, OM__ask_current_mark()->h.n_live) << "the refused write copied nothing";
  // Unlocked in the mark: copied now, with the ordinary logged flag once no bit is left.
  OM_unlock_object(o);
  EXPECT_FALSE(OM_is_object_locked(o));
  // Unlocking changes om_flags, which is itself a write to the object, so the mark needs a copy of
  // the locked state first.
  EXPECT_EQ(1, OM__ask_current_mark()->h.n_live);
  EXPECT_EQ(OM__logged_flag, o->om_flags & (OM__alt_logged_flag | OM__logged_flag));
  ((unsigned char*)OM__log_if_unlogged(o))[8] = 1;
  EXPECT_EQ(1, OM__ask_current_mark()->h.n_live);
  // Locked in a mark: copied when locked, so its logged flag is the alternative one.
  const int m = OM_place_undo_mark();
  OM_lock_object(o);
  EXPECT_EQ(1, OM__ask_current_mark()->h.n_live);
  // The inline test looks at the ordinary logged flag alone. Recording the copy in the other flag
  // sends later writes through OM__log, where the handler hears of them, while the object still
  // counts as copied.
  EXPECT_EQ(OM__alt_logged_flag, o->om_flags & (OM__alt_logged_flag | OM__logged_flag));
  ASSERT_TRUE(OM_undo(m));
  EXPECT_FALSE(OM_is_object_locked(o)) << "the lock came after the mark";
  EXPECT_EQ(1, ((unsigned char*)o)[8]);
}

TEST_F(UndoTest, AWatchedObjectIsCopiedOnceButEveryWriteIsNoted) {
  OM_object_s* o = zeroed(32);
  char address[32];
  std::snprintf(address, sizeof address, "&%p", (void*)o);
  log_since();
  OM_watch_object(o);
  EXPECT_TRUE(OM_is_object_watched(o));
  EXPECT_NE(std::string::npos, log_since().find(std::string("OM_WATCH: Watching object ") + address + "\n"));
  const int m = OM_place_undo_mark();
  // Each turn enters OM__log, because a watched object has the alternative flag and not the
  // ordinary one. The handler notes three writes, but the alternative flag keeps the second and
  // third from copying again.
  for (int i = 0; i < 3; ++i) ((unsigned char*)OM__log_if_unlogged(o))[8 + i] = 5;
  const std::string writes = log_since();
  size_t notes = 0;
  for (size_t at = writes.find("OM_WATCH: Writing to watched object"); at != std::string::npos;
       at = writes.find("OM_WATCH: Writing to watched object", at + 1))
    ++notes;
  EXPECT_EQ(3u, notes) << writes;
  EXPECT_EQ(1, OM__ask_current_mark()->h.n_live);
  EXPECT_EQ(OM__alt_logged_flag, o->om_flags & (OM__alt_logged_flag | OM__logged_flag));
  ASSERT_TRUE(OM_undo_to_after_mark(m));
  EXPECT_NE(std::string::npos,
            log_since().find(std::string("OM_WATCH: Rolling back watched object ") + address));
  EXPECT_EQ(0, ((unsigned char*)o)[8]);
  // The watch was set before the mark and so belongs to the state restored.
  EXPECT_TRUE(OM_is_object_watched(o));
  ((unsigned char*)OM__log_if_unlogged(o))[8] = 6;
  OM_unwatch_object(o);
  EXPECT_NE(std::string::npos, log_since().find(std::string("OM_WATCH: Unwatching object ") + address + "\n"));
  // With the watch bit gone there is no reason to pass through OM__log any more, so the
  // alternative flag is exchanged for the ordinary one and the copy already taken stays valid.
  EXPECT_EQ(OM__logged_flag, o->om_flags & (OM__alt_logged_flag | OM__logged_flag));
  EXPECT_EQ(1, OM__ask_current_mark()->h.n_live) << "unwatching a logged object copies nothing";

  // Watched inside a mark: the copy is taken first, so rolling back ends the watch too.
  const int n = OM_place_undo_mark();
  OM_watch_object(o);
  EXPECT_EQ(1, OM__ask_current_mark()->h.n_live) << "watching in a mark copies the object";
  EXPECT_EQ(OM__alt_logged_flag, o->om_flags & (OM__alt_logged_flag | OM__logged_flag));
  ASSERT_TRUE(OM_undo(n));
  EXPECT_FALSE(OM_is_object_watched(o));
  // The ordinary flag is the older mark's, from the write of 6. It was set when n was placed over
  // it, and n's copy must not lose it.
  EXPECT_EQ(OM__logged_flag, o->om_flags & (OM__alt_logged_flag | OM__logged_flag));
}

// A handler is a plain function and cannot carry state, so the actions go into this shared list. A
// test clears it before use, since entries from an earlier test would still be there.
std::vector<std::pair<OM_object_s*, OM_watch_action_t>> seen_actions;
void recording_handler(OM_object_s* o, OM_watch_action_t action) { seen_actions.push_back({o, action}); }

TEST_F(UndoTest, ARollBackThatFreesAWatchedObjectTellsTheHandler) {
  const OM_watch_handler_fn_t first = OM_set_watch_handler(recording_handler);
  seen_actions.clear();
  const int mark = OM_place_undo_mark();
  OM_object_s* o = zeroed(32);
  OM_watch_object(o);
  ASSERT_TRUE(OM_undo(mark));
  // Put back before the checks, because a failed ASSERT leaves the test at once and the recording
  // handler would stay in place.
  OM_set_watch_handler(first);
  // One entry also shows that setting the watch does not itself call the handler; the call came
  // from the roll-back.
  ASSERT_EQ(1u, seen_actions.size());
  EXPECT_EQ(o, seen_actions[0].first);
  EXPECT_EQ(OM_watch_roll_back_and_free, seen_actions[0].second);
}

TEST_F(UndoTest, AHandlerReplacesTheDefaultAndANullOneIsNotCalled) {
  OM_object_s* o = zeroed(32);
  const OM_watch_handler_fn_t first = OM_set_watch_handler(recording_handler);
  ASSERT_NE(nullptr, first);
  seen_actions.clear();
  OM_lock_object(o);
  // With no mark there is nothing to copy into, but the handler is told all the same. Once a mark
  // exists, a handler that returns instead of raising lets the copy go ahead, although the object
  // is locked.
  OM__log(o);
  OM_place_undo_mark();
  OM__log(o);
  ASSERT_EQ(2u, seen_actions.size()) << "with and without a mark";
  EXPECT_EQ(OM_watch_write, seen_actions[0].second);
  EXPECT_EQ(1, OM__ask_current_mark()->h.n_live) << "a handler that returns lets the copy be taken";
  EXPECT_EQ(recording_handler, OM_set_watch_handler(nullptr));
  // With no handler set, the write to a locked object passes unannounced, so the list keeps its
  // two entries.
  OM__log(o);
  EXPECT_EQ(2u, seen_actions.size());
  OM_unlock_object(o);
  // The default handler, called directly: a freed block and an unknown action.
  OM_object_s freed{OM_not_in_use, OM_locked_flag};
  std::string message;
  EXPECT_EQ(OM__code_freed_write, raised_quietly([&] { first(&freed, OM_watch_write); }, &message));
  EXPECT_NE(std::string::npos, message.find("Attempt to write to freed object &")) << message;
  EXPECT_NE(0, raised_quietly([&] { first(o, (OM_watch_action_t)7); }, &message));
  EXPECT_NE(std::string::npos, message.find("Invalid watch action")) << message;
  log_since();
  first(o, OM_watch_free);
  first(o, OM_watch_roll_back_and_free);
  const std::string notes = log_since();
  EXPECT_NE(std::string::npos, notes.find("OM_WATCH: Freeing watched object &"));
  EXPECT_NE(std::string::npos, notes.find("OM_WATCH: Rolling back and freeing watched object &"));
  OM_set_watch_handler(first);
}

TEST_F(UndoTest, WritingAFreedBlockThroughTheDefaultHandlerRaises) {
  OM_object_s* o = zeroed(64);
  OM_object_s* keep = zeroed(64);
  // Freed before the mark is placed, so the block belongs to no object that the mark would have to
  // bring back.
  free_sized(o);
  OM_place_undo_mark();
  EXPECT_EQ(OM__code_freed_write, raised_quietly([&] { OM__log(o); }));
  EXPECT_EQ(0, OM__ask_current_mark()->h.n_live);
  (void)keep;
}

// ---- Re-creation errors ----

TEST_F(UndoTest, ForceAllocationRefusesToLeaveAFreeBlockTooSmallOrToTakeUsedMemory) {
  // One free block of 5 * M bytes between two live objects; objects placed in it by hand.
  OM_object_s* left = zeroed(8);
  OM_object_s* hole = zeroed((int)(5 * M));
  OM_object_s* right = zeroed(8);
  free_sized(hole);
  char* const b = (char*)hole;
  const int m8 = (int)M;
  struct Row {
    const char* name;
    size_t offset;
    int size;
    int code;
    const char* text;
  };
  // A block of 5 * M bytes is cut in ways that must fail. A size of 5 * M - 8 leaves 8 bytes after
  // it at offset 0 and 8 before it at offset 8. At offset M, a size of 3 * M + 8 leaves M before
  // but M - 8 after. At offset 4 * M, a size of 2 * M ends at 6 * M, beyond the block.
  const Row rows[] = {
      {"starts the block", 0, 5 * m8 - 8, 580501, "Force alloc trying to leave block too small"},
      {"ends the block", 8, 5 * m8 - 8, 580501, "Force alloc trying to leave block too small (4)"},
      {"middle, short before", 8, m8, 580501, "Force alloc trying to leave block too small (2)"},
      {"middle, short after", (size_t)m8, 3 * m8 + 8, 580501,
       "Force alloc trying to leave block too small (3)"},
      {"in a live object", 0, 8, 580502, "Force alloc could not find block &"},
      {"past the block", (size_t)(4 * m8), 2 * m8, 580502, "Force alloc could not find block &"},
  };
  OM__force_alloc_begin(1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The live-object case takes the address of right, so its offset in the table is not used.
    OM_object_s* at = std::string(r.name) == "in a live object" ? right : (OM_object_s*)(b + r.offset);
    std::string message;
    EXPECT_EQ(r.code, raised_quietly([&] { OM__force_alloc(at, r.size, false); }, &message));
    EXPECT_NE(std::string::npos, message.find(r.text)) << message;
    // The plain text begins the numbered ones too, so the absence of a number has to be tested
    // separately.
    if (std::string(r.text) == "Force alloc trying to leave block too small") {
      EXPECT_EQ(std::string::npos, message.find("small (")) << message;
    }
  }
  // Nothing was cut on the way.
  EXPECT_EQ(0, OM_check_storage());
  EXPECT_EQ(2u, walk(0).size());
  // Taking the whole block leaves no remainder on either side, so the size rule is met.
  OM__force_alloc(hole, 5 * m8, false);
  OM__force_alloc_end();
  // A roll-back writes the copy over the block next; here the header is written by hand.
  hole->isa = kSized;
  const int32_t size = 5 * m8;
  std::memcpy((char*)hole + 4, &size, 4);
  EXPECT_EQ(3u, walk(0).size());
  EXPECT_EQ(0, OM_check_storage());
  (void)left;
}

// ---- Rollback space ----

class UndoSpaceTest : public UndoTest {
 protected:
  void SetUp() override {
    UndoTest::SetUp();
    // Made before any mark, so the first write to one in a mark costs a copy of 4000 bytes. A mark
    // that copies all 200 needs 800000 bytes, enough to exhaust or visibly grow the rollback
    // space.
    for (int i = 0; i < 200; ++i) objects_.push_back(zeroed(kBig));
  }
  // Copies objects into the current mark until n are copied or the copy is refused; returns the
  // code raised, 0 when none.
  int log_objects(size_t from, size_t n) {
    for (size_t i = from; i < from + n && i < objects_.size(); ++i) {
      // The write follows the logging call inside the same lambda, so a refusal that raises also
      // skips the write and the object keeps its bytes. Objects past the end of the vector are
      // passed over and still give 0.
      const int code = raised_quietly([&] { ((unsigned char*)OM__log_if_unlogged(objects_[i]))[8] = 0xEE; });
      if (code != 0) return code;
    }
    return 0;
  }
  static constexpr int kBig = 4000;
  std::vector<OM_object_s*> objects_;
};

TEST_F(UndoSpaceTest, TheOldestUnimportantMarkIsDroppedWhenSpaceRunsShort) {
  MACH__checking_level = 1;
  const int m1 = OM_place_undo_mark();
  ASSERT_EQ(0, log_objects(0, 30));
  const int m2 = OM_place_undo_mark();
  log_since();
  {
    RefusedBlocks refused;
    // Copies until the first mark has to go to make room; none of them is refused.
    size_t i = 30;
    // Goes one object at a time to find the copy that pushes the first mark out. That copy must
    // succeed itself, since dropping the mark is meant to make room for it.
    for (; i < objects_.size() && OM_is_valid_undo_mark(m1); ++i) ASSERT_EQ(0, log_objects(i, 1));
    ASSERT_LT(i, objects_.size()) << "space never ran short";
    ASSERT_EQ(0, log_objects(i, 5)) << "the dropped mark's units serve the current one";
  }
  EXPECT_FALSE(OM_is_valid_undo_mark(m1));
  EXPECT_FALSE(OM_undo(m1));
  const std::string log = log_since();
  // A quarter of the machine's memory in KB (MACH_ask_physical_memory answers KB), at most 512 MB.
  const uint64_t kb = std::min<uint64_t>(MACH_ask_physical_memory() / 4, 524288);
  EXPECT_NE(std::string::npos, log.find("OM unchecked memory allowance is " + std::to_string(kb) + "K\n")) << log;
  EXPECT_NE(std::string::npos, log.find("OM tried for OM mark memory but failed\n")) << log;
  EXPECT_NE(std::string::npos,
            log.find("OM is deleting mark " + std::to_string(m1) + " due to out of space. [rollback "))
      << log;
  ASSERT_TRUE(OM_undo(m2));
  // Starts at 30 because the first 30 objects were written under the dropped mark. Their copies
  // went with it, so those writes are permanent.
  for (size_t i = 30; i < objects_.size(); ++i) ASSERT_EQ(0, ((unsigned char*)objects_[i])[8]) << i;
  EXPECT_EQ(0xEE, ((unsigned char*)objects_[0])[8]) << "what the dropped mark held stays";
}

TEST_F(UndoSpaceTest, AnImportantOldestMarkIsKeptAndTheCopyIsRefused) {
  MACH__checking_level = 1;
  const int m1 = OM_place_undo_mark();
  OM_set_undo_mark_importance(m1, true);
  ASSERT_EQ(0, log_objects(0, 30));
  const int m2 = OM_place_undo_mark();
  log_since();
  std::string message;
  {
    RefusedBlocks refused;
    int code = 0;
    size_t i = 30;
    // The index has already moved on when the loop sees the code, which is why the refused object
    // is found at i - 1.
    for (; i < objects_.size() && code == 0; ++i)
      code = raised_quietly([&] { ((unsigned char*)OM__log_if_unlogged(objects_[i]))[8] = 0xEE; }, &message);
    ASSERT_EQ(OM__code_no_rollback_space, code);
    EXPECT_NE(std::string::npos, message.find("Can not guarantee space for one rollback"));
    // The refused object was neither copied nor flagged; the mark goes on working.
    OM_object_s* refused_object = objects_[i - 1];
    // A flag without a copy would let the next write through, and no roll-back could undo it.
    EXPECT_EQ(0, refused_object->om_flags & OM__logged_flag);
    EXPECT_EQ(nullptr, OM__find_log_entry(OM__ask_current_mark(), refused_object));
    // Nor can the mark record an allocation: the block goes back at once.
    const size_t live = walk(0).size();
    EXPECT_EQ(OM__code_no_rollback_space, raised_quietly([] {
                for (int k = 0; k < 100000; ++k) zeroed(8);
              }));
    EXPECT_EQ(0, OM_check_storage());
    EXPECT_EQ(live, walk(0).size()) << "the refused block is free again";
  }
  EXPECT_TRUE(OM_is_valid_undo_mark(m1));
  EXPECT_NE(std::string::npos, log_since().find("OM out of mark memory. [rollback "));
  // Passes back over the second mark as well, so the writes of both are undone, including those
  // made before space ran out.
  ASSERT_TRUE(OM_undo(m1));
  for (OM_object_s* o : objects_) ASSERT_EQ(0, ((unsigned char*)o)[8]);
  EXPECT_EQ(objects_.size(), walk(0).size());
  (void)m2;
}

TEST_F(UndoSpaceTest, ANewMarkForceDropsTheOldestWhateverItsImportanceAndSaysSo) {
  // Checking stays 0: the drop is written to the log all the same.
  const int m1 = OM_place_undo_mark();
  OM_set_undo_mark_importance(m1, true);
  ASSERT_EQ(0, log_objects(0, 40));
  const int m2 = OM_place_undo_mark();
  int m3 = 0;
  {
    RefusedBlocks refused;
    // Must stop part way through the 160 objects: this fills the space under a mark that
    // importance keeps from being dropped for a copy.
    ASSERT_EQ(OM__code_no_rollback_space, log_objects(40, 160));
    // Small copies use up what the refused large one gave back.
    int code = 0;
    for (int k = 0; code == 0 && k < 100000; ++k) code = raised_quietly([] { zeroed(8); });
    ASSERT_EQ(OM__code_no_rollback_space, code);
    log_since();
    // Placing a mark goes further than copying does: with no space left it drops the oldest mark
    // even though that one is important. The second mark survives and can still be rolled back to.
    m3 = OM_place_undo_mark();
  }
  EXPECT_NE(std::string::npos,
            log_since().find("OM is force deleting mark " + std::to_string(m1) + " due to out of space.\n"));
  EXPECT_FALSE(OM_is_valid_undo_mark(m1));
  const Bytes before = body_of(objects_[0], kBig);
  EXPECT_FALSE(OM_undo(m1)) << "the reader's undo of a dropped mark answers false";
  EXPECT_EQ(before, body_of(objects_[0], kBig)) << "and changes nothing";
  EXPECT_TRUE(OM_is_valid_undo_mark(m2));
  EXPECT_TRUE(OM_is_valid_undo_mark(m3));
  ASSERT_TRUE(OM_undo(m2));
  // Object 100 reads 0 whether its copy was taken and restored or the refusal came before it was
  // written.
  EXPECT_EQ(0, ((unsigned char*)objects_[100])[8]);
  EXPECT_EQ(objects_.size(), walk(0).size());
}

TEST_F(UndoSpaceTest, RollbackSpaceIsCutBackWhenTheLastMarkGoes) {
  OM_statistics_s st;
  const int m = OM_place_undo_mark();
  // Three marks above m copy the same 200 objects, about 2.4 million bytes of copies in all, since
  // a copy in one mark does not serve another.
  for (int round = 0; round < 3; ++round) {
    OM_place_undo_mark();
    ASSERT_EQ(0, log_objects(0, objects_.size()));
  }
  OM_ask_statistics(&st);
  const uint64_t grown = st.nbytes_from_os_for_rollback;
  const uint64_t kept_allowance = st.nbytes_from_os / 2;
  ASSERT_GT(grown, kept_allowance + (1u << 20)) << "the test must grow the pool beyond its allowance";
  // Ends all four marks at once, as m is the oldest, and the pool can shrink because none of them
  // still holds a unit.
  ASSERT_TRUE(OM_undo(m));
  OM_ask_statistics(&st);
  // Blocks are kept until they exceed half the main pool; the one that crosses it stays.
  EXPECT_LE(st.nbytes_from_os_for_rollback, kept_allowance + (1u << 20));
  EXPECT_GT(st.nbytes_from_os_for_rollback, 0u);
  EXPECT_EQ(0, OM__ask_rollback_units_in_use());
  EXPECT_EQ((int)(st.nbytes_from_os_for_rollback / OM__ROLLBACK_UNIT), OM__ask_rollback_units_reserved());
  // The space kept is enough to start again.
  OM_place_undo_mark();
  ASSERT_EQ(0, log_objects(0, 20));
  ASSERT_TRUE(OM_undo(0));
}

// ---- Mark files ----

class UndoDiskTest : public UndoTest {
 protected:
  void SetUp() override {
    UndoTest::SetUp();
    ASSERT_EQ(nullptr, std::getenv("OM_DONT_USE_DISK_MARKS"));
    // Under this mode a mark asked to compress moves its copies to a file. The mode outlives the
    // test, so TearDown sets it back.
    BSM_set_memory_pressure_mode(BSM_memory_pressure_always);
  }
  void TearDown() override {
    BSM_set_memory_pressure_mode(BSM_memory_pressure_never);
    UndoTest::TearDown();
  }
  static std::string file_of(int id) {
    // The mark with this id must still exist, since the name is built from its record. Tests
    // therefore fetch the name before they remove the mark or shut the heap down.
    char name[512];
    if (!OM__mark_file_name(OM__find_mark(id), name, sizeof name)) return "";
    return name;
  }
  static unsigned mode_of(const std::string& path) {
    // Uses lstat, so a link would be reported as itself and not as its target. A missing path
    // gives 0, which matches no expected mode.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0u;
  }
};

TEST_F(UndoDiskTest, AMarkUnderPressureKeepsItsCopiesInAPrivateFile) {
  OM_object_s* o = zeroed(64);
  OM_object_s* p = zeroed(40);
  const int m = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(o))[8] = 1;
  EXPECT_FALSE(OM_set_markpoint_compressed(m, true)) << "the previous setting";
  ASSERT_TRUE(OM__find_mark(m)->h.on_disk);
  EXPECT_TRUE(OM_set_markpoint_compressed(m, false)) << "a mark on disk answers true";
  const std::string file = file_of(m);
  const std::string dir = OM__ask_private_mark_directory();
  const char* tmp = std::getenv("TMPDIR");
  EXPECT_EQ(0u, dir.find(std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/om_marks_")) << dir;
  EXPECT_EQ(dir + "htmark" + std::to_string(getpid()) + "_" + std::to_string(m) + ".om_bin", file);
  // The directory name ends in a slash, which is cut off before its mode is asked.
  EXPECT_EQ(0700u, mode_of(dir.substr(0, dir.size() - 1)));
  EXPECT_EQ(0600u, mode_of(file));
  EXPECT_EQ(64, (int)testkit::slurp(file).size()) << "the copy taken before it moved";
  // New copies go to the file raw.
  ((unsigned char*)OM__log_if_unlogged(p))[8] = 2;
  // The 64 bytes moved earlier plus 40 new ones. The file is read while the mark is still in use,
  // so a copy must have reached it by the time logging returns.
  EXPECT_EQ(104, (int)testkit::slurp(file).size());
  ASSERT_TRUE(OM_undo(m));
  EXPECT_EQ(0, ((unsigned char*)o)[8]);
  EXPECT_EQ(0, ((unsigned char*)p)[8]);
  EXPECT_FALSE(testkit::exists(file)) << "the file goes with its mark";
  // A second mark file, then shutdown: files and directory are gone.
  const int n = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(o))[8] = 3;
  OM_set_markpoint_compressed(n, true);
  const std::string second = file_of(n);
  EXPECT_TRUE(testkit::exists(second));
  OM__shutdown_heap();
  EXPECT_FALSE(testkit::exists(second));
  EXPECT_FALSE(testkit::exists(dir));
  // The heap was shut down by hand to see the files go, and is booted again for the fixture's own
  // teardown.
  OM__boot_heap();
}

TEST_F(UndoDiskTest, ALinkPlantedAtAMarkFileIsNeitherFollowedNorClobbered) {
  testkit::TempDir dir("om_undo_link");
  OM_set_markpoint_directory(dir.name().c_str());
  const std::string victim = dir.path("victim");
  testkit::spit(victim, "precious");
  OM_object_s* o = zeroed(64);
  const int m = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(o))[8] = 1;
  const std::string file = file_of(m);
  EXPECT_EQ(dir.name() + "/htmark" + std::to_string(getpid()) + "_" + std::to_string(m) + ".om_bin", file);
  // The link takes the name before the mark has created its file. Creation must fail on an
  // existing name, and the mark then keeps its copies in memory, where they are still complete.
  ASSERT_EQ(0, symlink(victim.c_str(), file.c_str()));
  log_since();
  OM_set_markpoint_compressed(m, true);
  EXPECT_FALSE(OM__find_mark(m)->h.on_disk) << "the mark stays in memory";
  EXPECT_NE(std::string::npos, log_since().find("could not open " + file));
  EXPECT_EQ("precious", testkit::slurp(victim));
  unlink(file.c_str());

  // On disk, then its file is swapped for a link while another mark is current.
  OM_set_markpoint_compressed(m, true);
  ASSERT_TRUE(OM__find_mark(m)->h.on_disk);
  // While another mark is current, m's file is closed, so going back to m has to open it by name
  // again. The swap has an effect only because of that.
  const int n = OM_place_undo_mark();
  ASSERT_EQ(0, unlink(file.c_str()));
  ASSERT_EQ(0, symlink(victim.c_str(), file.c_str()));
  OM_remove_undo_mark(n);  // dead: its older mark is on disk
  EXPECT_FALSE(OM_is_valid_undo_mark(n));
  EXPECT_EQ(m, OM_ask_latest_undo_mark());
  // The dead mark is still current and takes the copy; roll back to m reads m's file.
  std::string message;
  // The copies cannot be read, so the roll-back raises. An answer of false would mean an unknown
  // mark, which this is not.
  EXPECT_NE(0, raised_quietly([&] { OM_undo(m); }, &message));
  EXPECT_NE(std::string::npos, message.find("could not read")) << message;
  EXPECT_EQ("precious", testkit::slurp(victim));
  EXPECT_NE(std::string::npos, log_since().find("could not open " + file));
}

TEST_F(UndoDiskTest, ACopyThatCannotReachItsFileIsRefusedAndTheMarkGoesOn) {
  testkit::TempDir dir("om_undo_link");
  OM_set_markpoint_directory((dir.name() + "/").c_str());
  const std::string victim = dir.path("victim");
  testkit::spit(victim, "precious");
  OM_object_s* a = zeroed(64);
  OM_object_s* b = zeroed(64);
  const int m = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(a))[8] = 1;
  OM_set_markpoint_compressed(m, true);
  ASSERT_TRUE(OM__find_mark(m)->h.on_disk);
  // Another mark makes m's file close; undoing it makes m current again.
  OM_undo(OM_place_undo_mark());
  const std::string file = file_of(m);
  // The real file is kept under another name for the end of the test. Renaming it back replaces
  // the link itself and leaves the link's target alone.
  ASSERT_EQ(0, rename(file.c_str(), (file + ".saved").c_str()));
  ASSERT_EQ(0, symlink(victim.c_str(), file.c_str()));
  std::string message;
  EXPECT_EQ(OM__code_no_rollback_space,
            raised_quietly([&] { OM__log_if_unlogged(b); }, &message));
  EXPECT_NE(std::string::npos, message.find("Can not guarantee space for one rollback"));
  EXPECT_NE(std::string::npos, log_since().find("could not open " + file));
  EXPECT_EQ("precious", testkit::slurp(victim));
  EXPECT_EQ(0, b->om_flags & OM__logged_flag);
  // The one entry is the copy of a. An entry for b without stored bytes would make the later
  // roll-back read a copy that does not exist.
  EXPECT_EQ(1, OM__find_mark(m)->h.n_live) << "the refused copy left no entry";
  // With the file back the mark works and rolls back.
  ASSERT_EQ(0, rename((file + ".saved").c_str(), file.c_str()));
  ((unsigned char*)OM__log_if_unlogged(b))[8] = 2;
  ASSERT_TRUE(OM_undo(m));
  EXPECT_EQ(0, ((unsigned char*)a)[8]);
  EXPECT_EQ(0, ((unsigned char*)b)[8]);
}

TEST_F(UndoDiskTest, TheDirectoryNameIsLimitedTo220CharactersAndEndsInASlash) {
  const std::string ok(220, 'd');
  // A slash and 219 letters make 220 characters, the longest name accepted. Adding "/htmark" gives
  // the 227 compared below, while a slash before all 220 letters makes 221 and is refused.
  OM_set_markpoint_directory(("/" + ok.substr(1)).c_str());
  const int m = OM_place_undo_mark();
  EXPECT_EQ("/" + ok.substr(1) + "/htmark", file_of(m).substr(0, 227));
  std::string message;
  EXPECT_NE(0, raised_quietly([&] { OM_set_markpoint_directory(("/" + ok).c_str()); }, &message));
  EXPECT_NE(std::string::npos, message.find("directory name /" + ok + " too long")) << message;
}

TEST_F(UndoDiskTest, RemovingAMarkNextToADiskMarkLeavesItDeadUntilItIsTheOldest) {
  OM_object_s* o = zeroed(64);
  const int m1 = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(o))[8] = 1;
  const int m2 = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(o))[9] = 2;
  OM_set_markpoint_compressed(m2, true);
  ASSERT_TRUE(OM__find_mark(m2)->h.on_disk);
  const std::string f2 = file_of(m2);
  const int m3 = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(o))[10] = 3;
  // The copies of m2 lie in a file, so they are not merged into m1. The mark stays in the chain as
  // dead: it is no valid id, it is not counted as a possible roll-back, and its file remains.
  OM_remove_undo_mark(m2);
  EXPECT_FALSE(OM_is_valid_undo_mark(m2));
  EXPECT_EQ(OM__code_no_such_mark, raised_quietly([&] { OM_remove_undo_mark(m2); }));
  OM_statistics_s st;
  OM_ask_statistics(&st);
  EXPECT_EQ(2, st.n_rollbacks_possible);
  EXPECT_TRUE(testkit::exists(f2)) << "the dead mark keeps its copies";
  OM_remove_undo_mark(m1);  // m2 becomes the oldest and goes with it
  EXPECT_FALSE(testkit::exists(f2));
  // Undoes the write to byte 10 alone. The writes to bytes 8 and 9 became permanent when their
  // marks were discarded.
  ASSERT_TRUE(OM_undo(m3));
  EXPECT_EQ(1, ((unsigned char*)o)[8]);
  EXPECT_EQ(2, ((unsigned char*)o)[9]);
  EXPECT_EQ(0, ((unsigned char*)o)[10]);
  EXPECT_EQ(-1, OM_ask_latest_undo_mark());
}

TEST_F(UndoDiskTest, ACompressedMarkMovesToDiskWithItsStoredForms) {
  ASSERT_TRUE(testkit::have("/usr/bin/python3", "python3"));
  OM_object_s* sparse = zeroed(100);
  for (int i = 10; i <= 80; i += 10) ((unsigned char*)sparse)[i] = (unsigned char)(0xA0 + i);
  OM_object_s* other = zeroed(40);
  const Bytes before = bytes_of(sparse, 100);
  const int m = OM_place_undo_mark();
  // The fixture's mode would move the mark to disk at once. Easing the pressure first gives
  // compressed copies in memory, and raising it again makes the second call move them.
  BSM_set_memory_pressure_mode(BSM_memory_pressure_never);
  OM_set_markpoint_compressed(m, true);
  ((unsigned char*)OM__log_if_unlogged(other))[8] = 1;
  ((unsigned char*)OM__log_if_unlogged(sparse))[9] = 1;
  ASSERT_FALSE(OM__find_mark(m)->h.on_disk);
  BSM_set_memory_pressure_mode(BSM_memory_pressure_always);
  EXPECT_TRUE(OM_set_markpoint_compressed(m, true));
  ASSERT_TRUE(OM__find_mark(m)->h.on_disk);
  OM__mark_s* mark = OM__find_mark(m);
  // The copy of other was logged first, so this one does not start the file and its offset has to
  // be worked out from the stored lengths before it.
  const OM__log_entry_s* e = OM__find_log_entry(mark, sparse);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(13u, e->flags >> OM__LOG_MAP_SHIFT);
  const std::string script = std::string(ZR_SOURCE_DIR) + "/kelp/om/heap/om_undo_decode.py";
  const std::string out = testkit::run_ok(
      "/usr/bin/python3 " + testkit::shell_quoted(script) + " " + testkit::shell_quoted(file_of(m)) +
      " 100 " + std::to_string(e->flags >> OM__LOG_MAP_SHIFT) + " " +
      std::to_string(OM__stored_copy_offset(mark, e)));
  // The object's 100 bytes make 200 hexadecimal digits, and the comparison ends there.
  EXPECT_EQ(hex(before), out.substr(0, 200)) << "the copy decodes from the file";
  ASSERT_TRUE(OM_undo(m));
  Bytes have = bytes_of(sparse, 100);
  Bytes want = before;
  have[2] = have[3] = want[2] = want[3] = 0;
  EXPECT_EQ(want, have);
}

TEST_F(UndoDiskTest, TheExitRoutineRemovesTheFilesOfAProcessThatEndsWithoutShutdown) {
  testkit::TempDir dir("om_undo_exit");
  const std::string report = dir.path("dir.txt");
  const int code = testkit::in_child([&] {
    OM_object_s* o = zeroed(64);
    const int m = OM_place_undo_mark();
    ((unsigned char*)OM__log_if_unlogged(o))[8] = 1;
    OM_set_markpoint_compressed(m, true);
    // The child reports through a file because its memory is not shared with the test. The name is
    // written before the exit, while the directory still exists.
    testkit::spit(report, OM__ask_private_mark_directory());
    // std::exit runs the registered exit routines, which is what is being tested; the heap is not
    // shut down first. Code 3 tells a mark that stayed in memory apart from success.
    std::exit(OM__find_mark(m)->h.on_disk ? 0 : 3);
    return 4;
  });
  ASSERT_EQ(0, code);
  const std::string made = testkit::slurp(report);
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(testkit::exists(made));
}

TEST_F(UndoDiskTest, DiskMarksAreOffWhenTheEnvironmentSaysSoAtBoot) {
  OM__shutdown_heap();
  // The variable is read at boot, so it is set between the shutdown and the new boot. It is
  // removed right after, as the fixture insists on its absence when the next test starts.
  setenv("OM_DONT_USE_DISK_MARKS", "1", 1);
  OM__boot_heap();
  unsetenv("OM_DONT_USE_DISK_MARKS");
  const int m = OM_place_undo_mark();
  ((unsigned char*)OM__log_if_unlogged(zeroed(64)))[8] = 1;
  EXPECT_FALSE(OM_set_markpoint_compressed(m, true));
  // The request is still honoured in memory: the mark is compressed, has no file, and no private
  // directory was made for it.
  EXPECT_FALSE(OM__find_mark(m)->h.on_disk);
  EXPECT_TRUE(OM__find_mark(m)->h.compressed);
  EXPECT_STREQ("", OM__ask_private_mark_directory());
}

}  // namespace
