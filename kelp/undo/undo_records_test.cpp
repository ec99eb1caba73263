// Record kinds, saved bytes, database handlers, and errors and escapes raised inside records.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kelp/sm/sm_private.h"
#include "kelp/undo/undo_test_support.h"

namespace {

using namespace undotest;

using UndoRecords = UndoTest;
using UndoSavedBytes = UndoTest;
using UndoDatabase = UndoTest;
using UndoDatabaseLevel1 = UndoTestLevel1;
using UndoErrors = UndoTest;
using UndoSmFreeLevel0 = UndoTest;
using UndoSmFreeLevel1 = UndoTestLevel1;

// Rolls back and passes null for both out arguments, so the refusing function and its reason are
// dropped and only the return code is left to check.
int records_to_markpoint(int id) { return UNDO_to_markpoint(id, nullptr, nullptr); }

// ---- What each kind does at each step ----

enum class Step { undo, undo_kept, merge, flush_reuse, flush_forget, flush_exit };

// The text goes into SCOPED_TRACE, so a failing table row names its step. The empty string after
// the switch is reached only by a value outside the enumerators.
const char* step_name(Step s) {
  switch (s) {
    case Step::undo:
      return "undo";
    case Step::undo_kept:
      return "undo in the kept markpoint";
    case Step::merge:
      return "merge";
    case Step::flush_reuse:
      return "flush by reuse";
    case Step::flush_forget:
      return "flush by forget";
    case Step::flush_exit:
      return "flush by exit";
  }
  return "";
}

// One kind put through one step. The trace is compared whole with joined(), so the order of the
// marks counts as much as their presence, and an empty string means that nothing ran.
struct KindCase {
  UNDO_record_kind_t kind;
  Step step;
  const char* trace;  // F: function, R: remover (a checker's F is its run in the check)
  bool stays;         // the record is still held by a markpoint afterwards
};

// The record under test is number 5.
std::vector<KindCase> kind_cases() {
  using K = UNDO_record_kind_t;
  // Six kinds by six steps give 36 cases: each row yields one case for undo, one for the kept
  // markpoint, one for a merge and three for the flushes.
  std::vector<KindCase> cases;
  // The flush steps share one column because reuse, forgetting and exit all discard the record for
  // good and must run the same things. Plain undo and flushes have no stays flag, since no
  // markpoint holds the record after them.
  struct Row {
    K kind;
    const char* undo;
    const char* kept;
    bool kept_stays;
    const char* merge;
    bool merge_stays;
    const char* flush;
  };
  // A delayed call mirrors a handler: its function runs on a flush and is skipped on an undo. The
  // absolute kinds differ from their plain ones in two places: in a kept markpoint the function
  // runs but record and remover stay, and a merge drops the record with its remover alone.
  const Row rows[] = {
      {UNDO_record_handler, "F5 R5", "F5 R5", false, "", true, "R5"},
      {UNDO_record_db_handler, "F5 R5", "F5 R5", false, "", true, "R5"},
      {UNDO_record_delayed_call, "R5", "R5", false, "", true, "F5 R5"},
      {UNDO_record_checker, "F5 R5", "F5 R5", false, "", true, "R5"},
      {UNDO_record_absolute_handler, "F5 R5", "F5", true, "R5", false, "R5"},
      {UNDO_record_absolute_checker, "F5 R5", "F5", true, "R5", false, "R5"},
  };
  for (const Row& r : rows) {
    // For the delayed call this pushes "R5" for undo, while the loop below pushes "F5 R5" for each
    // of the three flushes.
    cases.push_back({r.kind, Step::undo, r.undo, false});
    cases.push_back({r.kind, Step::undo_kept, r.kept, r.kept_stays});
    cases.push_back({r.kind, Step::merge, r.merge, r.merge_stays});
    for (Step s : {Step::flush_reuse, Step::flush_forget, Step::flush_exit})
      cases.push_back({r.kind, s, r.flush, false});
  }
  return cases;
}

// Looks for the record in every markpoint of the ring. The slots link back to the latest one, so
// the loop tests its end after the first slot; a test before it would visit none. Pending database
// and abort handlers are not in the ring and do not count as held.
bool holds(const UNDO_context_s* c, int n) {
  if (c->latest == nullptr) return false;
  const UNDO_markpoint_s* s = c->latest;
  do {
    for (int k : record_numbers(s))
      if (k == n) return true;
    s = s->older;
  } while (s != c->latest);
  return false;
}

// Each case sets markpoints 1 and 2, registers record 5 under 2, takes one step, and compares what
// ran and whether a markpoint still holds the record. The module is brought down fully and started
// again each time, which is why the ids can be asserted as 1 and 2.
TEST_F(UndoRecords, EachKindAtEachStep) {
  for (const KindCase& k : kind_cases()) {
    SCOPED_TRACE(std::string("kind ") + std::to_string(int(k.kind)) + ", " + step_name(k.step));
    UNDO_init_module();  // nested: the exit below leaves the module running
    trace().clear();
    Tag record{5};
    // Needed for the database handler rows: once such a handler is committed, a roll back without
    // a routine returns UNDO_code_no_database_routine and runs nothing.
    UNDO_change_database_routine(run_database);
    // Under a limit of 1, setting markpoint 3 displaces markpoint 2, and that flushes record 5.
    // The other steps need both markpoints alive, so the limit is lowered for this one alone.
    if (k.step == Step::flush_reuse) UNDO_set_markpoint_limit(1);
    ASSERT_EQ(UNDO_set_markpoint(), 1);
    ASSERT_EQ(UNDO_set_markpoint(), 2);
    register_kind(k.kind, &record);
    // A database handler waits in the pending list until a commit moves it into the latest
    // markpoint; without this call the step would not meet it. For the other kinds both database
    // lists are empty and the commit changes nothing.
    UNDO_commit_db_handlers();
    ASSERT_TRUE(trace().empty());
    bool held = false;
    switch (k.step) {
      case Step::undo:
        ASSERT_EQ(records_to_markpoint(2), 0);
        held = holds(context(), 5);
        break;
      case Step::undo_kept:
        // Undoes what came after markpoint 2 but keeps the markpoint itself, so absolute records
        // have a place to stay.
        ASSERT_EQ(UNDO_to_after_markpoint(2, nullptr, nullptr), 0);
        held = holds(context(), 5);
        break;
      case Step::merge:
        // Markpoint 1 is still alive, so the records of 2 move into it instead of being flushed.
        ASSERT_EQ(UNDO_forget_markpoint(2), 0);
        held = holds(context(), 5);
        break;
      case Step::flush_reuse:
        ASSERT_EQ(UNDO_set_markpoint(), 3);
        held = holds(context(), 5);
        break;
      case Step::flush_forget:
        ASSERT_EQ(UNDO_forget_markpoint(1), 0);  // no older markpoint left for 2
        ASSERT_EQ(UNDO_forget_markpoint(2), 0);
        held = holds(context(), 5);
        break;
      case Step::flush_exit:
        break;
    }
    // The exit ends the nested start; the second ends the fixture's and flushes.
    if (k.step != Step::flush_exit) {
      // Compared before the exits, because a record that stays is flushed by the last exit and
      // would add its marks to the trace.
      EXPECT_EQ(joined(), k.trace);
    }
    EXPECT_EQ(held, k.stays);
    UNDO_exit_module();
    if (k.step == Step::flush_exit) {
      // The nested exit has only lowered the start count; the trace compared next is that of the
      // outer exit alone.
      trace().clear();
      UNDO_exit_module();
      EXPECT_EQ(joined(), k.trace);
    } else {
      UNDO_exit_module();
    }
    // Brings the start count back to what the iteration found, so that the next nested start and
    // its two exits balance again. The message recorder is installed anew on the restarted module.
    UNDO_init_module();
    UNDO_change_error_routine(record_message);
    EXPECT_TRUE(messages().empty());
  }
}

// Undo starts at the head of the list, so the newest change is reversed first and each function
// meets the state its change left behind. A flush starts at the tail, so delayed calls happen in
// the order they were registered.
TEST_F(UndoRecords, UndoRunsNewestFirstAndFlushOldestFirst) {
  Tag tags[4] = {{0}, {1}, {2}, {3}};
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  for (int i = 1; i <= 3; ++i) UNDO_set_handler(&tags[i], traced_void, traced_remover);
  ASSERT_EQ(UNDO_set_markpoint(), 2);
  // The same three tags are registered under both markpoints. Rolling back to 2 uses up the second
  // set only; the first is still there for the flush below.
  for (int i = 1; i <= 3; ++i) UNDO_set_handler(&tags[i], traced_void, traced_remover);
  ASSERT_EQ(records_to_markpoint(2), 0);
  EXPECT_EQ(joined(), "F3 R3 F2 R2 F1 R1");
  trace().clear();
  ASSERT_EQ(UNDO_forget_markpoint(1), 0);
  EXPECT_EQ(joined(), "R1 R2 R3");
}

// With no markpoint alive there is nothing to return to, so register_record treats the change as
// permanent: a delayed call runs its function and remover on the spot, a handler its remover only,
// and no record is stored.
TEST_F(UndoRecords, WithoutAMarkpointADelayedCallRunsAtOnce) {
  Tag call{1}, handler{2};
  UNDO_set_delayed_call(&call, traced_void, traced_remover);
  UNDO_set_handler(&handler, traced_void, traced_remover);
  EXPECT_EQ(joined(), "F1 R1 R2");
  // Also when every markpoint was rolled back: the latest slot is free.
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  // The slot stays allocated but holds no live markpoint, so a registration must test for a live
  // one and not merely for a slot. The null remover below is allowed and leaves just F1.
  ASSERT_EQ(records_to_markpoint(1), 0);
  trace().clear();
  UNDO_set_delayed_call(&call, traced_void, nullptr);
  EXPECT_EQ(joined(), "F1");
  EXPECT_EQ(undo_area_blocks(), 1);  // the free slot only
}

// While a context is backing, register_record refuses every kind but the abort handler. The
// handler's function registers one in the middle of the roll back, and the later cancel must find
// it and run F2 R2.
TEST_F(UndoRecords, AnAbortHandlerMayBeRegisteredWhileBacking) {
  Tag abort{2};
  Tag handler{1};
  handler.action = [&] { UNDO_set_db_abort_handler(&abort, traced_value, traced_remover); };
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_handler(&handler, traced_void, traced_remover);
  // Markpoint 1 stays alive, so the abort handler is stored. Without a live markpoint its remover
  // would have run at once and the cancel would find nothing.
  ASSERT_EQ(UNDO_to_after_markpoint(1, nullptr, nullptr), 0);
  EXPECT_TRUE(messages().empty());
  UNDO_cancel_db_handlers();
  EXPECT_EQ(joined(), "F1 R1 F2 R2");
}

// ---- SM_free as remover ----

void check_sm_free_remover() {
  // A block handed over with SM_free as its remover is owned by the record from then on, so a
  // pointer that SM_free could not take must be refused at registration. Each refusal has to leave
  // a message, raise nothing and store no record.
  char* persistent = static_cast<char*>(SM_alloc_persistent(64));
  char* transient = static_cast<char*>(SM_alloc(64));
  char* freed = static_cast<char*>(SM_alloc_persistent(64));
  SM_free(freed);
  void* heap = std::malloc(64);
  int on_stack = 0;
  struct Case {
    const char* what;
    void* data;
    const char* message;
  };
  const char* invalid = "invalid SM pointer given for arguments, but remover is SM_free";
  // The two bad offsets fail at different tests: 1 breaks the 8-byte alignment checked first,
  // while 16 is a multiple of 8, passes that check and has to be turned down by the later ones.
  const Case cases[] = {
      {"transient block", transient,
       "transient SM pointer given for arguments, should be persistent"},
      {"inside a block", persistent + 16, invalid},
      {"misaligned", persistent + 1, invalid},
      {"freed block", freed, invalid},
      {"heap", heap, invalid},
      {"stack", &on_stack, invalid},
  };
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  for (const Case& c : cases) {
    messages().clear();
    EXPECT_EQ(raised_code([&] { UNDO_set_handler(c.data, nullptr, SM_free); }), 0) << c.what;
    EXPECT_EQ(messages(), std::vector<std::string>{c.message}) << c.what;
    EXPECT_EQ(UNDO__module.current_context->latest->records, nullptr) << c.what;
  }
  // A null pointer and a persistent block pass; the flush frees the block.
  messages().clear();
  // Null skips the block check altogether, so it is stored like the good block.
  UNDO_set_handler(nullptr, nullptr, SM_free);
  UNDO_set_handler(persistent, nullptr, SM_free);
  EXPECT_TRUE(messages().empty());
  const auto* area = SM__ask_area_record(SM_persistent_area);
  const uint64_t frees = area->frees;
  ASSERT_EQ(UNDO_forget_markpoint(1), 0);
  // Forgetting also frees the records, but those live in the UNDO area. The persistent area's
  // count therefore rises by one, for the 64-byte block, and the null pointer adds nothing.
  EXPECT_EQ(area->frees, frees + 1);
  EXPECT_EQ(SM_validate_all(), 0);
  SM_free(transient);
  std::free(heap);
}

TEST_F(UndoSmFreeLevel0, AnythingButAPersistentBlockIsRefusedQuietly) { check_sm_free_remover(); }

TEST_F(UndoSmFreeLevel1, AnythingButAPersistentBlockIsRefusedQuietly) {
  // Makes sure the level has really turned the storage manager's checking on; otherwise this would
  // only repeat the level 0 test.
  ASSERT_TRUE(SM_ask_option(SM_option_check));
  check_sm_free_remover();
}

// ---- Saved bytes ----

struct Arena {
  unsigned char* bytes;
  // Each byte holds its own index, so after a roll back a byte that was lost or came back in the
  // wrong place differs from its position. This works for arenas of up to 256 bytes.
  explicit Arena(size_t n) : bytes(static_cast<unsigned char*>(SM_alloc_persistent(n))) {
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i);
  }
  // Saves of these bytes may still be registered here. A later flush uses the address only as a
  // hash key and does not write through it, whereas a roll back would.
  ~Arena() { SM_free(bytes); }
};

// Valid only for a record made by UNDO_save_bytes; for other records the data pointer is whatever
// the caller registered.
UNDO_saved_bytes_s* block_of(const UNDO_record_s* r) {
  return static_cast<UNDO_saved_bytes_s*>(r->data);
}

// Works out the bucket independently of bucket_of, with which it must agree. The low three bits
// are dropped, the product wraps at 32 bits, and the remainder keeps its low ten bits. Address 16
// shifts to 2, the product wraps to 0x3C6EF36E, and the bucket is 0x36E, or 878.
unsigned bucket_by_hand(const void* address) {
  const uint32_t shifted = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) >> 3);
  return static_cast<uint32_t>(shifted * 0x9E3779B7u) % 1024u;
}

TEST_F(UndoSavedBytes, ABlockIsTheHeaderThenTheBytes) {
  // Five 32-bit words on a 32-bit build: three pointers and two ints, here with 8-byte
  // pointers and the struct's own padding.
  const size_t header =
      (3 * sizeof(void*) + 2 * sizeof(int) + alignof(void*) - 1) / alignof(void*) * alignof(void*);
  // With 8-byte pointers the sum is 3 * 8 + 2 * 4 = 32, already a multiple of 8, so the rounding
  // adds nothing. The literal on the next line pins the layout for such a build, even if the
  // formula and the struct were changed together.
  EXPECT_EQ(sizeof(UNDO_saved_bytes_s), header);
  EXPECT_EQ(sizeof(UNDO_saved_bytes_s), 32u);
  Arena arena(64);
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_save_bytes(arena.bytes + 8, 5);
  const UNDO_record_s* r = context()->latest->records;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind, UNDO_record_handler);
  EXPECT_EQ(r->function, reinterpret_cast<UNDO__fn_t>(UNDO__restore_saved_bytes));
  EXPECT_EQ(r->remover, UNDO__unhash_saved_bytes);
  UNDO_saved_bytes_s* block = block_of(r);
  // One block of 32 + 5 = 37 bytes holds header and copy, so freeing the block frees the copy with
  // it.
  EXPECT_EQ(SM_length(block), int(header + 5));
  EXPECT_EQ(SM_ask_area(block), UNDO__ask_area());
  EXPECT_EQ(block->address, arena.bytes + 8);
  EXPECT_EQ(block->length, 5);
  EXPECT_EQ(block->markpoint_id, 1);
  EXPECT_EQ(block->older_save, nullptr);
  const unsigned char want[5] = {8, 9, 10, 11, 12};
  EXPECT_EQ(std::memcmp(reinterpret_cast<unsigned char*>(block) + header, want, 5), 0);
  EXPECT_EQ(context()->saved_bytes[bucket_by_hand(arena.bytes + 8)], block);
}

// Within one markpoint only the first save counts, since a roll back needs the oldest contents. A
// newer markpoint needs a copy of its own, because a roll back may stop there.
TEST_F(UndoSavedBytes, TheSameBytesAreSavedOncePerMarkpoint) {
  Arena arena(64);
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_save_bytes(arena.bytes, 8);
  std::memset(arena.bytes, 'b', 8);
  // Finds a block with the same address, length and markpoint id and returns, so the 'b' bytes are
  // not copied and the counts below do not grow.
  UNDO_save_bytes(arena.bytes, 8);
  std::memset(arena.bytes, 'c', 8);
  EXPECT_EQ(record_count(context()->latest), 1);
  EXPECT_EQ(undo_area_blocks(), 3);  // slot, block, record
  UNDO_saved_bytes_s* first = block_of(context()->latest->records);

  ASSERT_EQ(UNDO_set_markpoint(), 2);
  UNDO_save_bytes(arena.bytes, 8);
  std::memset(arena.bytes, 'd', 8);
  UNDO_saved_bytes_s* second = block_of(context()->latest->records);
  // The newer block takes the older one's place in the bucket's chain and holds it through
  // older_save. The chain thus has one entry for each address and length, and the older block's
  // own next pointer is cleared.
  EXPECT_EQ(second->older_save, first);
  EXPECT_EQ(context()->saved_bytes[bucket_by_hand(arena.bytes)], second);
  EXPECT_EQ(first->next, nullptr);

  // Two copies are written back in turn: markpoint 2's gives the 'c' bytes, then markpoint 1's
  // gives 0 to 7. Both blocks and both records are then freed.
  ASSERT_EQ(records_to_markpoint(1), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(arena.bytes[i], i) << i;
  EXPECT_EQ(context()->saved_bytes[bucket_by_hand(arena.bytes)], nullptr);
  EXPECT_EQ(undo_area_blocks(), 2);  // the two slots
}

// A save is identified by address and length together, so three lengths at one address make three
// blocks in the same bucket, none of them an older save of another.
TEST_F(UndoSavedBytes, AnotherLengthIsAnotherBlock) {
  Arena arena(64);
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_save_bytes(arena.bytes, 8);
  std::memset(arena.bytes, 'x', 8);
  UNDO_save_bytes(arena.bytes, 4);
  std::memset(arena.bytes, 'y', 4);
  UNDO_save_bytes(arena.bytes, 16);
  std::memset(arena.bytes, 'z', 16);
  EXPECT_EQ(record_count(context()->latest), 3);
  int chained = 0;
  for (const UNDO_saved_bytes_s* b = context()->saved_bytes[bucket_by_hand(arena.bytes)];
       b != nullptr; b = b->next)
    ++chained;
  EXPECT_EQ(chained, 3);
  // Newest first matters here: the 16-byte copy brings back yyyyxxxx and bytes 8 to 15, the 4-byte
  // copy xxxx, and the 8-byte copy 0 to 7. In the opposite order the first eight bytes would end
  // as yyyyxxxx.
  ASSERT_EQ(records_to_markpoint(1), 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(arena.bytes[i], i) << i;
}

TEST_F(UndoSavedBytes, ForgettingDropsWhatTheOlderMarkpointHolds) {
  Arena arena(64);
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_save_bytes(arena.bytes, 8);
  std::memset(arena.bytes, 'b', 8);
  ASSERT_EQ(UNDO_set_markpoint(), 2);
  UNDO_save_bytes(arena.bytes, 8);
  UNDO_save_bytes(arena.bytes + 32, 8);  // only markpoint 2 saved these
  std::memset(arena.bytes, 'c', 8);
  std::memset(arena.bytes + 32, 'c', 8);
  // Two slots, and a block plus a record for each of the three saves: 2 + 6 = 8.
  ASSERT_EQ(undo_area_blocks(), 2 + 2 * 3);
  // The first block of markpoint 2 has an older save that belongs to markpoint 1, so it is
  // redundant and goes with its record. The second has none and is relabelled. With the forgotten
  // slot also gone, 8 blocks become 5.
  ASSERT_EQ(UNDO_forget_markpoint(2), 0);
  // Markpoint 2's copy of the first 8 bytes went; its copy of the others is now markpoint 1's.
  EXPECT_EQ(undo_area_blocks(), 1 + 2 * 2);
  UNDO_saved_bytes_s* moved = context()->saved_bytes[bucket_by_hand(arena.bytes + 32)];
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->markpoint_id, 1);
  // So a new save of them under markpoint 1 is skipped.
  UNDO_save_bytes(arena.bytes + 32, 8);
  // Had the block kept id 2, the save would not have matched the latest markpoint and would have
  // added a second block and record holding the 'c' bytes.
  EXPECT_EQ(undo_area_blocks(), 1 + 2 * 2);
  ASSERT_EQ(records_to_markpoint(1), 0);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(arena.bytes[i], i) << i;
  EXPECT_EQ(undo_area_blocks(), 1);
}

// Both contexts give their markpoint the id 1 and save the same 8 bytes. With a shared table the
// second save would look like a repeat of the first and be skipped.
TEST_F(UndoSavedBytes, EachContextHasItsOwnTable) {
  Arena arena(64);
  const int k = UNDO_create_context();
  UNDO_push_context(k);
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_save_bytes(arena.bytes, 8);
  std::memset(arena.bytes, 'k', 8);
  UNDO_pop_context();
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_save_bytes(arena.bytes, 8);  // not skipped: context 0 has saved nothing yet
  std::memset(arena.bytes, '0', 8);
  const unsigned bucket = bucket_by_hand(arena.bytes);
  UNDO_saved_bytes_s* mine = UNDO__module.contexts[0].saved_bytes[bucket];
  UNDO_saved_bytes_s* theirs = UNDO__module.contexts[k].saved_bytes[bucket];
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(mine, theirs);
  UNDO_push_context(k);
  // Writes back 0 to 7, as context k saved them before anything changed, and empties only that
  // context's bucket.
  ASSERT_EQ(records_to_markpoint(1), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(arena.bytes[i], i) << i;
  EXPECT_EQ(UNDO__module.contexts[k].saved_bytes[bucket], nullptr);
  EXPECT_EQ(UNDO__module.contexts[0].saved_bytes[bucket], mine);
  UNDO_pop_context();
  // Context 0 saved after the 'k' bytes had been written, so its roll back brings those back,
  // although context k has meanwhile restored the original bytes.
  ASSERT_EQ(records_to_markpoint(1), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(arena.bytes[i], 'k') << i;
  EXPECT_TRUE(messages().empty());
}

// The test for a live markpoint comes before the test of the arguments. Without a markpoint a save
// is silently skipped; with one, a null address or a length below 1 is reported and nothing is
// allocated.
TEST_F(UndoSavedBytes, NothingIsSavedWithoutAMarkpointOrWithBadArguments) {
  Arena arena(16);
  UNDO_save_bytes(arena.bytes, 8);
  EXPECT_EQ(undo_area_blocks(), 0);
  EXPECT_TRUE(messages().empty());
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  struct Case {
    void* address;
    int length;
  };
  const Case cases[] = {
      {arena.bytes, 0}, {arena.bytes, -4}, {nullptr, 4}, {arena.bytes, INT32_MIN}};
  for (const Case& c : cases) {
    messages().clear();
    UNDO_save_bytes(c.address, c.length);
    EXPECT_EQ(
        messages(),
        std::vector<std::string>{"UNDO_save_bytes called with a null address or a length below 1"})
        << c.length;
  }
  EXPECT_EQ(context()->latest->records, nullptr);
  EXPECT_EQ(undo_area_blocks(), 1);
}

// The block is built by hand and put into no context's table, so the search through the bucket of
// every context fails. Only a block that was found and unlinked is freed, which leaves this one to
// the test.
TEST_F(UndoSavedBytes, AMissingBlockIsReportedAndKept) {
  unsigned char bytes[8] = {};
  auto* block = static_cast<UNDO_saved_bytes_s*>(UNDO__alloc(sizeof(UNDO_saved_bytes_s) + 8));
  block->address = bytes;
  block->length = 8;
  block->older_save = block->next = nullptr;
  block->markpoint_id = 1;
  UNDO__unhash_saved_bytes(block);
  char want[128];
  std::snprintf(want, sizeof want, "Value missing &%p in hash table %u\n",
                static_cast<void*>(block), bucket_by_hand(bytes));
  EXPECT_EQ(log_text(), want);
  EXPECT_EQ(messages(),
            std::vector<std::string>{"failed to find a saved_bytes data block in hash table"});
  EXPECT_EQ(SM_validate(block), 0);  // not freed
  UNDO__free(block);
}

// ---- Database handlers ----

TEST_F(UndoDatabase, CommitCallsNoFunction) {
  Tag db1{1}, db2{2}, abort3{3}, abort4{4}, handler{5};
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_handler(&handler, traced_void, traced_remover);
  UNDO_set_db_handler(&db1, traced_value, traced_remover);
  UNDO_set_db_handler(&db2, traced_value, traced_remover);
  UNDO_set_db_abort_handler(&abort3, traced_value, traced_remover);
  UNDO_set_db_abort_handler(&abort4, traced_value, traced_remover);
  UNDO_commit_db_handlers();
  EXPECT_EQ(joined(), "R3 R4");  // the abort handlers' removers, oldest first
  EXPECT_EQ(record_numbers(context()->latest), (std::vector<int>{2, 1, 5}));
  EXPECT_EQ(context()->pending_db_handlers, nullptr);
  EXPECT_EQ(context()->db_abort_handlers, nullptr);
}

// A record's function that commits while a roll back runs flushes the abort handlers as any
// commit does, running their removers. Database handlers pending from before the roll back
// stay pending, reported, for the commit after it.
TEST_F(UndoDatabase, ACommitWhileBacking) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "with a pending database handler" : "with abort handlers only");
    trace().clear();
    messages().clear();
    Tag handler{1}, abort2{2}, db3{3};
    ASSERT_GT(UNDO_set_markpoint(), 0);
    // Has to be registered before the roll back starts, since a database handler is refused while
    // the context is backing.
    if (pending) UNDO_set_db_handler(&db3, traced_value, traced_remover);
    // A second markpoint is set so that the first outlives the roll back and can receive the
    // pending handler from the commit at the end.
    const int second = UNDO_set_markpoint();
    handler.action = [&] {
      UNDO_set_db_abort_handler(&abort2, traced_value, traced_remover);
      UNDO_commit_db_handlers();
    };
    UNDO_set_handler(&handler, traced_void, traced_remover);
    ASSERT_EQ(records_to_markpoint(second), 0);
    // R2 falls between F1 and R1 because the commit is made from inside the first record's
    // function, which has to return before its own remover runs.
    EXPECT_EQ(joined(), "F1 R2 R1");
    EXPECT_EQ(context()->db_abort_handlers, nullptr);
    if (!pending) {
      EXPECT_TRUE(messages().empty());
      continue;
    }
    EXPECT_EQ(messages(),
              std::vector<std::string>{"UNDO_commit_db_handlers called while inside backing routine"});
    UNDO_commit_db_handlers();
    EXPECT_EQ(context()->pending_db_handlers, nullptr);
    EXPECT_EQ(record_numbers(context()->latest), (std::vector<int>{3}));
  }
}

TEST_F(UndoDatabase, CommittingWithoutAMarkpointFlushes) {
  Tag db{1};
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_db_handler(&db, traced_value, traced_remover);
  // Leaves the pending list alone, as it belongs to the context and not to a markpoint. The commit
  // that follows finds no live markpoint to put the handler into and flushes it, running the
  // remover alone.
  ASSERT_EQ(records_to_markpoint(1), 0);  // the handler was never committed: nothing to undo
  EXPECT_EQ(joined(), "");
  UNDO_commit_db_handlers();
  EXPECT_EQ(joined(), "R1");
}

// The uncommitted database handlers are flushed first, oldest first and by their removers only: R1
// R2. Then each abort handler runs its function and remover, newest first: F4 R4 F3 R3.
TEST_F(UndoDatabase, CancelRunsTheAbortHandlersNewestFirst) {
  Tag db1{1}, db2{2}, abort3{3}, abort4{4};
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_db_handler(&db1, traced_value, traced_remover);
  UNDO_set_db_handler(&db2, traced_value, traced_remover);
  UNDO_set_db_abort_handler(&abort3, traced_value, traced_remover);
  UNDO_set_db_abort_handler(&abort4, traced_value, traced_remover);
  bool backing_inside = false;
  abort4.action = [&] { backing_inside = UNDO_is_backing(); };
  UNDO_cancel_db_handlers();
  EXPECT_EQ(joined(), "R1 R2 F4 R4 F3 R3");
  EXPECT_TRUE(backing_inside);
  EXPECT_FALSE(UNDO_is_backing());
  EXPECT_EQ(context()->pending_db_handlers, nullptr);
  EXPECT_EQ(context()->db_abort_handlers, nullptr);
  EXPECT_EQ(undo_area_blocks(), 1);
}

TEST_F(UndoDatabase, ARefusingHandlerIsNamed) {
  static int refusal;
  Tag refuses{1}, accepts{2}, handler{3};
  refuses.result = &refusal;
  UNDO_change_database_routine(run_database);
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_handler(&handler, traced_void, traced_remover);
  ASSERT_EQ(UNDO_set_markpoint(), 2);
  UNDO_set_db_handler(&refuses, traced_value, traced_remover);
  UNDO_set_db_handler(&accepts, traced_value, traced_remover);
  UNDO_commit_db_handlers();
  void* (*function)(void) = nullptr;
  void* reason = nullptr;
  // UNDO__run_db_handlers goes newest first. Handler 2 returns null, which means accepted; handler
  // 1 returns a pointer, which stops the walk and becomes the reason. No remover has run and both
  // markpoints stay, so the caller can try again.
  EXPECT_EQ(UNDO_to_markpoint(1, &function, &reason), UNDO_code_database_refused);
  EXPECT_EQ(reinterpret_cast<void*>(function), reinterpret_cast<void*>(traced_value));
  EXPECT_EQ(reason, &refusal);
  EXPECT_EQ(joined(), "F2 F1");
  EXPECT_FALSE(UNDO_is_backing());
  EXPECT_EQ(context()->current_record, nullptr);
  EXPECT_EQ(UNDO_ask_latest_markpoint(), 2);
  refuses.result = nullptr;
  trace().clear();
  EXPECT_EQ(UNDO_to_markpoint(1, &function, &reason), 0);
  // The second try asks both database handlers again, including the one that had accepted. The
  // records are taken apart only afterwards: R2 R1 in markpoint 2, then F3 R3 in markpoint 1.
  EXPECT_EQ(joined(), "F2 F1 R2 R1 F3 R3");
}

// Refuses without calling the function it is handed, so no handler has run that could be named.
bool refuse_without_running(bool (*)(void)) { return false; }

TEST_F(UndoDatabase, ARoutineThatRefusesNamesNoHandler) {
  Tag db{1};
  UNDO_change_database_routine(refuse_without_running);
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_db_handler(&db, traced_value, traced_remover);
  UNDO_commit_db_handlers();
  // Starting with a value other than null shows that the call itself clears the out arguments; the
  // pointer is compared and not called.
  void* (*function)(void) = reinterpret_cast<void* (*)(void)>(8);
  void* reason = &db;
  EXPECT_EQ(UNDO_to_markpoint(1, &function, &reason), UNDO_code_database_refused);
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(reason, nullptr);
  EXPECT_EQ(joined(), "");
}

TEST_F(UndoDatabase, CommittedHandlersNeedARoutine) {
  Tag db{1};
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_db_handler(&db, traced_value, traced_remover);
  UNDO_commit_db_handlers();
  void* (*function)(void) = reinterpret_cast<void* (*)(void)>(8);
  void* reason = &db;
  // The missing routine is found before anything is undone, so no function has run and the context
  // is not left backing.
  EXPECT_EQ(UNDO_to_markpoint(1, &function, &reason), UNDO_code_no_database_routine);
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(reason, nullptr);
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "want to undo a db handler, but no current_context->database_routine "
                            "defined"});
  EXPECT_EQ(log_text(), "error 420005 from could_i_go_to_markpoint\n");
  EXPECT_EQ(joined(), "");
  EXPECT_FALSE(UNDO_is_backing());
}

TEST_F(UndoDatabase, UncommittedHandlersWithoutACaller) {
  Tag db{1};
  UNDO_assert_no_uncommitted_db();
  EXPECT_TRUE(messages().empty());
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  // With nothing pending, the assertion falls back on the abort handlers, so one of those is
  // enough to be reported. Callers are not recorded at level 0, hence the message without names.
  UNDO_set_db_abort_handler(&db, traced_value, traced_remover);
  UNDO_assert_no_uncommitted_db();
  EXPECT_EQ(messages(),
            std::vector<std::string>{"UNDO_assert_no_uncommitted_db called when there are some"});
  UNDO_change_error_routine(nullptr);
  UNDO_assert_no_uncommitted_db();  // nothing to report to
  EXPECT_EQ(messages().size(), 1u);
}

// Must stay a frame of its own for its name to be found as the caller. noinline keeps it out of
// the test body, and the empty asm after the call prevents a tail call, which would give the frame
// up.
__attribute__((noinline)) void set_uncommitted_handler(Tag* tag) {
  UNDO_set_db_handler(tag, traced_value, traced_remover);
  asm volatile("" ::: "memory");
}

TEST_F(UndoDatabaseLevel1, UncommittedHandlersWithACaller) {
  Tag db{1};
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  set_uncommitted_handler(&db);
  const void* caller = context()->pending_db_handlers->caller;
  ASSERT_NE(caller, nullptr);
  // The message names the routine that registered and the handler's function, cut to 100
  // bytes; at this level a checked cut would raise, this one must not.
  char setter[ERROR_ROUTINE_NAME_SIZE] = "";
  char function[ERROR_ROUTINE_NAME_SIZE] = "";
  ERROR_special_routine_name(caller, setter);
  ERROR_routine_name(reinterpret_cast<const void*>(traced_value), function);
  EXPECT_NE(std::string(setter).find("set_uncommitted_handler"), std::string::npos) << setter;
  EXPECT_NE(std::string(function).find("traced_value"), std::string::npos) << function;
  const std::string full = std::string("UNDO_assert_no_uncommitted_db called after ") + setter +
                           " has set handler " + function;
  EXPECT_EQ(raised_code([] { UNDO_assert_no_uncommitted_db(); }), 0);
  ASSERT_EQ(messages().size(), 1u);
  // The 100-byte buffer holds 99 characters and the terminator. Cutting the full text the same way
  // works for any length of routine name, also for one that fits.
  EXPECT_EQ(messages()[0], full.substr(0, 99));
}

// Names of 200 characters force the cut whatever the trace-back layer returns for real routines,
// and level 1 is where a checked formatter would raise.
TEST_F(UndoDatabaseLevel1, TheUncommittedMessageIsCutQuietly) {
  const std::string setter(200, 's');
  const std::string function(200, 'f');
  char buffer[100];
  EXPECT_EQ(raised_code([&] {
              UNDO__format_uncommitted_message(buffer, sizeof buffer, setter.c_str(),
                                               function.c_str());
            }),
            0);
  const std::string text = buffer;
  EXPECT_EQ(text.size(), 99u);
  EXPECT_EQ(text.rfind("UNDO_assert_no_uncommitted_db called after sss", 0), 0u);
}

// ---- Errors inside records ----

int answer_one(int) { return 1; }
// An answer of 1 means that the error is absorbed and the work goes on. Other answers stop it, and
// 2 stands for those here.
int answer_two(int) { return 2; }
int last_code;
int answer_recording(int code) {
  last_code = code;
  return 2;
}

void raise_777() { ERROR_raise(ERROR_line, 777, "raised by a record"); }

TEST_F(UndoErrors, ARaisingCheckerAndTheHandlersAnswer) {
  struct Case {
    UNDO_error_handler_t handler;
    int rc;
    const char* trace;
  };
  // Without a handler the raised code itself is the answer; 777 is not 1, so that case ends like
  // answer 2.
  const Case cases[] = {{answer_one, 0, "F2 R2 F1 R1"},
                        {answer_two, UNDO_code_backing_failed, "F2"},
                        {nullptr, UNDO_code_backing_failed, "F2"}};
  for (const Case& c : cases) {
    trace().clear();
    UNDO_change_error_handler(c.handler);
    Tag handler{1}, checker{2};
    checker.action = [] {
      // Raises only while the trace holds a single mark, which is the checker's own first F2, so
      // the error comes before anything has been undone.
      if (trace().size() == 1) raise_777();
    };
    // The module is not restarted between cases, so the id is taken from the call instead of being
    // assumed to be 1.
    const int id = UNDO_set_markpoint();
    UNDO_set_handler(&handler, traced_void, traced_remover);
    UNDO_set_checker(&checker, traced_value, traced_remover);
    void* (*function)(void) = reinterpret_cast<void* (*)(void)>(8);
    void* reason = &handler;
    EXPECT_EQ(UNDO_to_markpoint(id, &function, &reason), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(function, nullptr);
      EXPECT_EQ(reason, nullptr);
      // Nothing was undone; the second try passes the checker.
      checker.action = nullptr;
      trace().clear();
      UNDO_change_error_handler(nullptr);
      EXPECT_EQ(UNDO_to_markpoint(id, nullptr, nullptr), 0);
      EXPECT_EQ(joined(), "F2 R2 F1 R1");
    } else {
      EXPECT_EQ(joined(), c.trace);
    }
    EXPECT_FALSE(UNDO_is_backing());
  }
  UNDO_change_error_handler(answer_recording);
  Tag checker{3};
  checker.action = raise_777;
  const int id = UNDO_set_markpoint();
  UNDO_set_checker(&checker, traced_value, nullptr);
  // Asking alone already runs the checker, so its error reaches the handler, which must be given
  // the code that was raised.
  EXPECT_EQ(UNDO_could_i_go_to_markpoint(id, nullptr, nullptr), UNDO_code_backing_failed);
  EXPECT_EQ(last_code, 777);
}

TEST_F(UndoErrors, ARaisingFunctionDuringARollBack) {
  // Answer 1: the rest of the kept markpoint is undone in full.
  UNDO_change_error_handler(answer_one);
  Tag absolute{1}, raising{2}, later{3};
  raising.action = raise_777;
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_absolute_handler(&absolute, traced_void, traced_remover);
  UNDO_set_handler(&raising, traced_void, traced_remover);
  UNDO_set_handler(&later, traced_void, traced_remover);
  EXPECT_EQ(UNDO_to_after_markpoint(1, nullptr, nullptr), 0);
  // There is no R2: function and remover run in one try block, so an error in the function skips
  // the remover. R1 is the effect of the absorbed error, since in an undisturbed roll back an
  // absolute handler in the kept markpoint stays without running its remover.
  EXPECT_EQ(joined(), "F3 R3 F2 F1 R1");
  EXPECT_EQ(context()->latest->records, nullptr);
  EXPECT_EQ(UNDO_ask_latest_markpoint(), 1);

  // Another answer: the roll back stops in the failing markpoint, which stays.
  UNDO_change_error_handler(answer_two);
  trace().clear();
  Tag first{4};
  UNDO_set_handler(&first, traced_void, traced_remover);
  ASSERT_EQ(UNDO_set_markpoint(), 2);
  UNDO_set_handler(&raising, traced_void, traced_remover);
  ASSERT_EQ(UNDO_set_markpoint(), 3);
  UNDO_set_handler(&later, traced_void, traced_remover);
  void* (*function)(void) = nullptr;
  void* reason = &first;
  // Markpoint 3 has been undone and is gone, and the failure is in 2, which becomes the latest.
  // The failing function is named, but the reason is null because only a refusal supplies one.
  EXPECT_EQ(UNDO_to_markpoint(1, &function, &reason), UNDO_code_backing_failed);
  EXPECT_EQ(reinterpret_cast<void*>(function), reinterpret_cast<void*>(traced_void));
  EXPECT_EQ(reason, nullptr);
  EXPECT_EQ(joined(), "F3 R3 F2");
  EXPECT_EQ(UNDO_ask_latest_markpoint(), 2);
  EXPECT_FALSE(UNDO_ask_markpoint_exists(3));
  EXPECT_FALSE(UNDO_is_backing());
  trace().clear();
  EXPECT_EQ(UNDO_to_markpoint(1, nullptr, nullptr), 0);
  // The raising record was used up by the failed attempt, so the second roll back passes markpoint
  // 2 without running it and undoes only what is left in 1.
  EXPECT_EQ(joined(), "F4 R4");
  EXPECT_EQ(undo_area_blocks(), 3);  // three free slots
}

TEST_F(UndoErrors, ARaisingRemoverDuringAFlush) {
  struct Case {
    UNDO_error_handler_t handler;
    const char* trace;
    std::vector<std::string> messages;
  };
  // With answer 2 the third record is abandoned: it is freed but its remover does not run, and a
  // message reports the flush.
  const Case cases[] = {{answer_one, "F1 R1 R2 R3", {}},
                        {answer_two, "F1 R1 R2", {"UNDO: could not flush old journals"}}};
  for (const Case& c : cases) {
    trace().clear();
    messages().clear();
    UNDO_change_error_handler(c.handler);
    Tag call{1}, raising{2}, last{3};
    raising.on_remove = raise_777;
    const int id = UNDO_set_markpoint();
    UNDO_set_delayed_call(&call, traced_void, traced_remover);
    UNDO_set_handler(&raising, traced_void, traced_remover);
    UNDO_set_handler(&last, traced_void, traced_remover);
    // The failed flush does not change the result: the markpoint is forgotten either way, and 0 is
    // returned.
    EXPECT_EQ(UNDO_forget_markpoint(id), 0);
    EXPECT_EQ(joined(), c.trace);
    EXPECT_EQ(messages(), c.messages);
    EXPECT_FALSE(UNDO_is_backing());
    EXPECT_EQ(UNDO_ask_markpoint_count(), 0);
    EXPECT_EQ(undo_area_blocks(), 0);  // the abandoned record was freed too
  }
}

TEST_F(UndoErrors, ARaisingAbortHandlerDuringACancel) {
  struct Case {
    UNDO_error_handler_t handler;
    const char* trace;
  };
  // Record 2 raises in its function, so its remover is skipped in both cases. Answer 1 goes on to
  // record 1; answer 2 stops, and record 1 is freed without running.
  const Case cases[] = {{answer_one, "F3 R3 F2 F1 R1"}, {answer_two, "F3 R3 F2"}};
  for (const Case& c : cases) {
    trace().clear();
    UNDO_change_error_handler(c.handler);
    Tag tags[4] = {{0}, {1}, {2}, {3}};
    tags[2].action = raise_777;
    ASSERT_GT(UNDO_set_markpoint(), 0);
    for (int i = 1; i <= 3; ++i) UNDO_set_db_abort_handler(&tags[i], traced_value, traced_remover);
    UNDO_cancel_db_handlers();
    EXPECT_EQ(joined(), c.trace);
    EXPECT_EQ(context()->db_abort_handlers, nullptr);
    EXPECT_FALSE(UNDO_is_backing());
  }
  // Both cancels must have freed all their records, including the abandoned one, which leaves one
  // slot for each markpoint set above.
  EXPECT_EQ(undo_area_blocks(), UNDO_ask_markpoint_count());
}

// ---- Escapes ----

void escape() { ERROR_escape(ERROR_line, 5); }

// An escape is not put to the error handler: UNDO__run_record lets it pass, and each caller has to
// restore its own state while the exception goes through.
struct EscapeCase {
  const char* where;
  std::function<void()> setup;  // registers what escapes
  std::function<void()> run;    // the call the escape leaves
};

TEST_F(UndoErrors, AnEscapeLeavesTheModuleUsable) {
  // Static, so that the lambdas can reach the tags without a capture, and so that records left
  // behind by an escape still point at live data.
  static Tag tags[4] = {{0}, {1}, {2}, {3}};
  const EscapeCase cases[] = {
      {"roll back",
       [] {
         tags[2].action = escape;
         UNDO_set_handler(&tags[1], traced_void, traced_remover);
         UNDO_set_handler(&tags[2], traced_void, traced_remover);
         UNDO_set_handler(&tags[3], traced_void, traced_remover);
       },
       [] { UNDO_to_markpoint(UNDO_ask_latest_markpoint(), nullptr, nullptr); }},
      {"check",
       [] {
         tags[2].action = escape;
         UNDO_set_checker(&tags[2], traced_value, traced_remover);
       },
       [] { UNDO_to_markpoint(UNDO_ask_latest_markpoint(), nullptr, nullptr); }},
      {"flush",
       [] {
         tags[2].on_remove = escape;
         UNDO_set_handler(&tags[1], traced_void, traced_remover);
         UNDO_set_handler(&tags[2], traced_void, traced_remover);
         UNDO_set_handler(&tags[3], traced_void, traced_remover);
       },
       [] { UNDO_forget_markpoint(UNDO_ask_latest_markpoint()); }},
      {"dropping absolute records",
       [] {
         tags[2].on_remove = escape;
         UNDO_set_handler(&tags[1], traced_void, traced_remover);
         UNDO_set_absolute_handler(&tags[2], traced_void, traced_remover);
         UNDO_set_absolute_handler(&tags[3], traced_void, traced_remover);
         // An older markpoint is needed for the forget to be a merge, where absolute records are
         // dropped by their removers; with a single markpoint it would be a flush.
         UNDO_set_markpoint();
         UNDO_set_handler(&tags[1], traced_void, traced_remover);
         UNDO_set_absolute_handler(&tags[2], traced_void, traced_remover);
         UNDO_set_absolute_handler(&tags[3], traced_void, traced_remover);
       },
       [] { UNDO_forget_markpoint(UNDO_ask_latest_markpoint()); }},
      {"reuse at the limit",
       [] {
         tags[2].on_remove = escape;
         UNDO_set_handler(&tags[2], traced_void, traced_remover);
         UNDO_set_markpoint_limit(1);
       },
       [] { UNDO_set_markpoint(); }},
      {"lowering the limit",
       [] {
         tags[2].on_remove = escape;
         UNDO_set_handler(&tags[2], traced_void, traced_remover);
         UNDO_set_markpoint();
         // Three markpoints are now alive, so lowering the limit to 1 has to discard the oldest,
         // whose remover escapes.
         UNDO_set_markpoint();
       },
       [] { UNDO_set_markpoint_limit(1); }},
      {"cancel",
       [] {
         // Record 3 runs in full and record 2 escapes. The cancel has by then detached the whole
         // list, so it must free record 2 and the untouched record 1 itself before throwing on.
         tags[2].action = escape;
         UNDO_set_db_abort_handler(&tags[1], traced_value, traced_remover);
         UNDO_set_db_abort_handler(&tags[2], traced_value, traced_remover);
         UNDO_set_db_abort_handler(&tags[3], traced_value, traced_remover);
       },
       [] { UNDO_cancel_db_handlers(); }},
      {"database routine",
       [] {
         tags[2].action = escape;
         UNDO_change_database_routine(run_database);
         UNDO_set_db_handler(&tags[2], traced_value, traced_remover);
         // Only a handler that sits in a markpoint is seen by the database routine's walk, so it
         // must be committed first.
         UNDO_commit_db_handlers();
       },
       [] { UNDO_to_markpoint(UNDO_ask_latest_markpoint(), nullptr, nullptr); }},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.where);
    for (Tag& t : tags) t.action = t.on_remove = nullptr;
    messages().clear();
    ASSERT_GT(UNDO_set_markpoint(), 0);
    c.setup();
    // The escape goes on past the module (Kez::Error::Escape, code 5) ...
    EXPECT_EQ(raised_code(c.run), 5);
    // ... and leaves it usable: not backing, nothing current, a whole ring.
    for (Tag& t : tags) t.action = t.on_remove = nullptr;
    EXPECT_FALSE(UNDO_is_backing());
    EXPECT_EQ(context()->current_record, nullptr);
    EXPECT_TRUE(messages().empty());
    // Setting one more markpoint uses the ring right after the escape, so a broken link or a wrong
    // latest slot would show here.
    const int id = UNDO_set_markpoint();
    EXPECT_GT(id, 0);
    EXPECT_EQ(UNDO_ask_latest_markpoint(), id);
    EXPECT_EQ(SM_validate_all(), 0);
    // Everything left can still be rolled back or forgotten, and nothing leaks.
    UNDO_change_database_routine(run_database);
    // Forgets from the newest down, so each markpoint's remaining records are merged into the next
    // older one and the last forget flushes them.
    while (UNDO_ask_latest_markpoint() > 0)
      ASSERT_EQ(UNDO_forget_markpoint(UNDO_ask_latest_markpoint()), 0);
    // Clears handlers that are still in the database lists, which forgetting markpoints does not
    // touch, so that the count below covers slots alone.
    UNDO_cancel_db_handlers();
    EXPECT_EQ(undo_area_blocks(), UNDO_ask_markpoint_count());
    UNDO_set_markpoint_limit(0);
    // Some cases leave a limit of 1, under which a following case could not keep the several
    // markpoints it sets.
    UNDO_set_markpoint_limit(10);
    UNDO_change_database_routine(nullptr);
    EXPECT_TRUE(messages().empty());
  }
}

}  // namespace
