// Contexts, markpoints, roll back, forgetting, the limit, and the misuse messages.

#include <climits>
#include <cstdint>
#include <cstring>

#include "kelp/sm/sm_test_support.h"
#include "kelp/undo/undo_test_support.h"

namespace {

using namespace undotest;

using UndoMarkpoints = UndoTest;
using UndoContexts = UndoTest;
using UndoMisuse = UndoTest;

// Rolls back through UNDO_to_markpoint and keeps only the result code and, when the caller asks
// for it, the reason text. Both out values start as null, so a call that writes no reason hands
// back null instead of an indeterminate pointer.
int to_markpoint(int id, const char** reason = nullptr) {
  void* (*function)(void) = nullptr;
  void* why = nullptr;
  const int rc = UNDO_to_markpoint(id, &function, &why);
  if (reason != nullptr) *reason = static_cast<const char*>(why);
  return rc;
}

// A started module with no markpoint gives 0 for the count but -1 for the latest id, so the two
// "nothing there" answers differ. Neither question is misuse, so no message is recorded.
TEST_F(UndoMarkpoints, StartCreatesTheDefaultContext) {
  EXPECT_STREQ(SM_ask_area_name(UNDO__ask_area()), "UNDO area");
  EXPECT_EQ(UNDO_ask_markpoint_limit(), 10);
  EXPECT_EQ(UNDO_ask_markpoint_count(), 0);
  EXPECT_EQ(UNDO_ask_latest_markpoint(), -1);
  EXPECT_FALSE(UNDO_ask_markpoint_exists(1));
  EXPECT_FALSE(UNDO_is_backing());
  EXPECT_EQ(context(), &UNDO__module.contexts[0]);
  EXPECT_TRUE(messages().empty());
}

// Starts nest: after a second init, one exit leaves the module running and the markpoint still
// gets id 1. Only the exit that matches the first start ends it, and then the same call returns -1
// with a message.
TEST_F(UndoMarkpoints, StartsAreCounted) {
  UNDO_init_module();
  UNDO_exit_module();
  EXPECT_EQ(UNDO_set_markpoint(), 1);
  UNDO_exit_module();
  // Goes with the exit that really ends the module; each test here that ends it itself clears this
  // flag.
  started_ = false;
  EXPECT_EQ(UNDO_set_markpoint(), -1);
  EXPECT_EQ(messages(),
            std::vector<std::string>{"UNDO_set_markpoint called for uninitialised UNDO system"});
}

// In a trace, F<n> means the function of tag n ran and R<n> that its remover ran. With the limit
// at 10, setting markpoint 11 gives up markpoint 1. Its handler is discarded and not undone, so
// only R1 appears: the change becomes permanent.
TEST_F(UndoMarkpoints, TheEleventhMarkpointReusesTheFirst) {
  Tag first{1};
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(UNDO_set_markpoint(), i);
    if (i == 1) UNDO_set_handler(&first, traced_void, traced_remover);
  }
  EXPECT_EQ(UNDO_set_markpoint(), 11);
  EXPECT_EQ(joined(), "R1");
  EXPECT_EQ(UNDO_ask_markpoint_count(), 10);
  EXPECT_FALSE(UNDO_ask_markpoint_exists(1));
  EXPECT_TRUE(UNDO_ask_markpoint_exists(2));
  EXPECT_EQ(log_text(), "UNDO - Reusing mark 1 on setting markpoint because limit 10 reached\n");
}

// Rolling back to 1 turns all ten slots into free ones. The 30 cycles that follow take ids 11 to
// 40 and yet add no slot, because each set reuses a free one. Ids move on while storage stays put.
TEST_F(UndoMarkpoints, ASetAndRollBackCycleReusesItsSlotSilently) {
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(UNDO_set_markpoint(), i);
  ASSERT_EQ(to_markpoint(1), 0);
  const int blocks = UNDO__module.contexts[0].slot_count;
  for (int i = 11; i <= 40; ++i) {
    ASSERT_EQ(UNDO_set_markpoint(), i);
    ASSERT_EQ(to_markpoint(i), 0);
  }
  EXPECT_EQ(UNDO__module.contexts[0].slot_count, blocks);
  // A free slot is no markpoint: reusing one at the limit is not worth a log line.
  EXPECT_EQ(log_text(), "");
}

// A limit of 0 makes UNDO_set_markpoint return 0, which is neither an id (those start at 1) nor
// the error value -1. With nowhere to keep a record, each registration is settled on the spot.
TEST_F(UndoMarkpoints, WithTheLimitAtZeroEveryChangeIsPermanent) {
  EXPECT_EQ(UNDO_set_markpoint_limit(0), 10);
  EXPECT_EQ(UNDO_set_markpoint(), 0);
  EXPECT_EQ(UNDO_ask_latest_markpoint(), -1);
  Tag tags[7] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}};
  for (int kind = 0; kind <= 6; ++kind)
    register_kind(static_cast<UNDO_record_kind_t>(kind), &tags[kind]);
  // Nothing can be rolled back, so each kind only has its remover called, apart from kind 3, whose
  // function runs first. That is how delayed calls behave whenever their changes become permanent.
  EXPECT_EQ(joined(), "R0 R1 R2 F3 R3 R4 R5 R6");
  // The database handler was settled at once as well, so none is left waiting for a commit.
  EXPECT_EQ(UNDO__module.contexts[0].pending_db_handlers, nullptr);
  EXPECT_FALSE(UNDO_ask_am_i_at_markpoint());
}

// Rolling back to 2 takes 3 with it and leaves 1 as the latest. Neither id is issued again: the
// next set gives 4, and the old ids stay invalid for good.
TEST_F(UndoMarkpoints, ARollBackGivesNoIdBack) {
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  ASSERT_EQ(UNDO_set_markpoint(), 2);
  ASSERT_EQ(UNDO_set_markpoint(), 3);
  EXPECT_EQ(to_markpoint(2), 0);
  EXPECT_EQ(UNDO_ask_latest_markpoint(), 1);
  // Both ids lie within the range issued so far (1 to 3), so they pass the range checks and fail
  // only when the ring is searched for them.
  for (int id : {2, 3}) {
    const char* reason = nullptr;
    EXPECT_EQ(to_markpoint(id, &reason), UNDO_code_bad_markpoint);
    EXPECT_STREQ(reason, "can not find roll_to mark");
  }
  EXPECT_EQ(UNDO_set_markpoint(), 4);
  // The count is of slots in the ring, live or free. Markpoint 4 took over a slot freed by the
  // roll back, so it stays 3, even though only 1 and 4 are live.
  EXPECT_EQ(UNDO_ask_markpoint_count(), 3);
  EXPECT_EQ(to_markpoint(1), 0);
  EXPECT_EQ(UNDO_ask_latest_markpoint(), -1);
  EXPECT_EQ(UNDO_ask_markpoint_count(), 3);
  EXPECT_EQ(UNDO_set_markpoint(), 5);
  EXPECT_EQ(UNDO_ask_markpoint_count(), 3);
}

// Each reason belongs to a different check. An id below 1 and an id above the last one issued are
// refused by range; id 1 after it was forgotten is in range, but the ring has nothing left to
// search.
TEST_F(UndoMarkpoints, MarkpointsThatCannotBeUsedGiveTheirReason) {
  struct Case {
    const char* state;
    int id;
    const char* reason;
  };
  // last id 1, markpoint 1 live; then markpoint 1 forgotten (the ring is empty).
  const Case live[] = {
      {"live", 0, "mark < 1"}, {"live", -5, "mark < 1"}, {"live", 2, "mark > markpoint_count"}};
  const Case empty[] = {{"empty ring", 1, "undo context NULL"}};
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  for (const Case& c : live) {
    const char* reason = nullptr;
    EXPECT_EQ(to_markpoint(c.id, &reason), UNDO_code_bad_markpoint) << c.state << " " << c.id;
    EXPECT_STREQ(reason, c.reason) << c.state << " " << c.id;
  }
  // Forgetting the only markpoint removes its slot too, unlike a roll back, which leaves a free
  // slot behind. That is why the reason now is the missing ring and not a failed search.
  ASSERT_EQ(UNDO_forget_markpoint(1), 0);
  for (const Case& c : empty) {
    const char* reason = nullptr;
    EXPECT_EQ(to_markpoint(c.id, &reason), UNDO_code_bad_markpoint) << c.state;
    EXPECT_STREQ(reason, c.reason) << c.state;
  }
  EXPECT_EQ(UNDO_forget_markpoint(1), UNDO_code_bad_markpoint);
  EXPECT_EQ(UNDO_forget_markpoint(0), UNDO_code_bad_markpoint);
  // The calls above were roll backs, yet the log names could_i_go_to_markpoint: a roll back first
  // goes through that same check.
  EXPECT_NE(log_text().find("error 420001 from could_i_go_to_markpoint\n"), std::string::npos);
}

// Going from 10 to 3 gives up markpoints 1 to 7 and keeps 8 to 10. Their delayed calls run oldest
// first, so the permanent effects happen in the order in which they were registered. The setter
// returns the previous limit.
TEST_F(UndoMarkpoints, LoweringTheLimitFlushesTheOldestFirst) {
  Tag tags[11];
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(UNDO_set_markpoint(), i);
    tags[i].n = i;
    UNDO_set_delayed_call(&tags[i], traced_void, traced_remover);
  }
  EXPECT_EQ(UNDO_set_markpoint_limit(3), 10);
  EXPECT_EQ(joined(), "F1 R1 F2 R2 F3 R3 F4 R4 F5 R5 F6 R6 F7 R7");
  EXPECT_EQ(UNDO_ask_markpoint_count(), 3);
  EXPECT_EQ(UNDO_ask_markpoint_limit(), 3);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(UNDO_ask_markpoint_exists(i), i >= 8) << i;
  EXPECT_EQ(log_text(),
            "UNDO - Deleting some marks on resetting markpoint limit marks 10 limit 3\n");
  // Free slots go before live markpoints.
  ASSERT_EQ(to_markpoint(9), 0);
  // The roll back to 9 also took 10 and called the removers of both, so the trace is emptied to
  // show only what the next limit change does.
  trace().clear();
  // The ring now holds live markpoint 8 and two free slots. Going down to 2 needs one slot less,
  // and a free one is dropped, so nothing is traced and 8 survives.
  EXPECT_EQ(UNDO_set_markpoint_limit(2), 3);
  EXPECT_EQ(joined(), "");
  EXPECT_TRUE(UNDO_ask_markpoint_exists(8));
  // The remaining free slot and markpoint 8 both go. Flushing 8 runs its delayed call, and
  // afterwards no block is left in the undo area.
  EXPECT_EQ(UNDO_set_markpoint_limit(0), 2);
  EXPECT_EQ(joined(), "F8 R8");
  EXPECT_EQ(UNDO_ask_markpoint_count(), 0);
  EXPECT_EQ(UNDO_ask_latest_markpoint(), -1);
  EXPECT_EQ(undo_area_blocks(), 0);
}

// Forgetting a markpoint that has an older one undoes nothing and settles nothing. Its records
// move to the older markpoint, so a later roll back there still undoes them.
TEST_F(UndoMarkpoints, ForgettingHandsRecordsToTheOlderMarkpoint) {
  Tag tags[4] = {{0}, {1}, {2}, {3}};
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(UNDO_set_markpoint(), i);
    UNDO_set_handler(&tags[i], traced_void, traced_remover);
  }
  EXPECT_EQ(UNDO_forget_markpoint(2), 0);
  EXPECT_EQ(joined(), "");
  EXPECT_EQ(UNDO_ask_markpoint_count(), 2);
  // After 2 is gone, the slot older than the latest (3) is that of markpoint 1. Its records read
  // newest first, with the inherited 2 ahead of its own 1, which is the order a roll back needs.
  EXPECT_EQ(record_numbers(UNDO__module.contexts[0].latest->older), (std::vector<int>{2, 1}));
  // The undo order is 3, 2, 1, just as if markpoint 2 had never been set.
  EXPECT_EQ(to_markpoint(1), 0);
  EXPECT_EQ(joined(), "F3 R3 F2 R2 F1 R1");
}

// Markpoint 1 has no older one to take its records, so they are settled: the delayed call runs and
// is removed, while the handler is only removed. Tag 3 belongs to markpoint 2 and stays until that
// one is forgotten.
TEST_F(UndoMarkpoints, ForgettingTheOldestMakesItsChangesPermanent) {
  Tag call{1}, handler{2}, later{3};
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_delayed_call(&call, traced_void, traced_remover);
  UNDO_set_handler(&handler, traced_void, traced_remover);
  ASSERT_EQ(UNDO_set_markpoint(), 2);
  UNDO_set_handler(&later, traced_void, traced_remover);
  EXPECT_EQ(UNDO_forget_markpoint(1), 0);
  EXPECT_EQ(joined(), "F1 R1 R2");
  EXPECT_EQ(UNDO_ask_latest_markpoint(), 2);
  EXPECT_EQ(UNDO_forget_markpoint(2), 0);
  EXPECT_EQ(joined(), "F1 R1 R2 R3");
  EXPECT_EQ(UNDO_ask_markpoint_count(), 0);
  EXPECT_EQ(UNDO_ask_latest_markpoint(), -1);
  // Emptying the ring does not restart the numbering.
  EXPECT_EQ(UNDO_set_markpoint(), 3);
}

// UNDO_to_after_markpoint undoes the changes but keeps the markpoint live, so it can be the target
// again. An ordinary handler is used up by this, while an absolute handler stays registered and
// runs at each roll back.
TEST_F(UndoMarkpoints, RollingBackToAfterAMarkpointMayBeRepeated) {
  Tag absolute{1}, first{2}, second{3};
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_absolute_handler(&absolute, traced_void, traced_remover);
  UNDO_set_handler(&first, traced_void, traced_remover);
  EXPECT_EQ(UNDO_to_after_markpoint(1, nullptr, nullptr), 0);
  // The ordinary handler runs and is removed (F2 R2). The absolute one runs without its remover
  // (F1 and no R1), because it is still needed.
  EXPECT_EQ(joined(), "F2 R2 F1");
  EXPECT_EQ(UNDO_ask_latest_markpoint(), 1);
  UNDO_set_handler(&second, traced_void, traced_remover);
  trace().clear();
  EXPECT_EQ(UNDO_to_after_markpoint(1, nullptr, nullptr), 0);
  // Tag 2 is gone since the first pass. The newly registered tag 3 is undone, and the absolute
  // handler runs a second time.
  EXPECT_EQ(joined(), "F3 R3 F1");
  trace().clear();
  EXPECT_EQ(to_markpoint(1), 0);
  // A roll back that removes the markpoint itself finally removes the absolute handler, so R1
  // appears for the first time.
  EXPECT_EQ(joined(), "F1 R1");
  EXPECT_EQ(UNDO_ask_latest_markpoint(), -1);
}

// The end of the module settles the latest markpoint first and then the others from the oldest up,
// so with three markpoints the order is 3, 1, 2. Delayed calls that depend on each other across
// markpoints must allow for this.
TEST_F(UndoMarkpoints, ExitFlushesTheLatestFirstThenOldestToNewest) {
  Tag tags[4] = {{0}, {1}, {2}, {3}};
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(UNDO_set_markpoint(), i);
    UNDO_set_delayed_call(&tags[i], traced_void, traced_remover);
  }
  UNDO_exit_module();
  started_ = false;
  EXPECT_EQ(joined(), "F3 R3 F1 R1 F2 R2");
  EXPECT_EQ(UNDO_ask_latest_markpoint(), -1);
}

// UNDO_set_markpoint_name only names a markpoint that has no name yet, so "ignored" has no effect
// on "third". UNDO_reset_markpoint_name replaces a name that is already there.
TEST_F(UndoMarkpoints, AvailableMarkpointsAreListedNewestFirst) {
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_markpoint_name("first");
  ASSERT_EQ(UNDO_set_markpoint(), 2);
  ASSERT_EQ(UNDO_set_markpoint(), 3);
  UNDO_set_markpoint_name("third");
  UNDO_set_markpoint_name("ignored");
  ASSERT_EQ(UNDO_set_markpoint(), 4);
  UNDO_reset_markpoint_name("fourth");
  UNDO_reset_markpoint_name("4th");
  // Leaves three live markpoints and one free slot that had a name. The free slot is not listed,
  // but it still counts towards the size of the arrays.
  ASSERT_EQ(to_markpoint(4), 0);
  int count = -1;
  int* ids = nullptr;
  char** names = nullptr;
  UNDO_ask_available_markpoints(&count, &ids, &names);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(SM_ask_type(ids), SM_type_transient);
  EXPECT_EQ(SM_length(ids), int(4 * sizeof(int)));  // room for every slot
  const int want_ids[] = {3, 2, 1};
  const char* want_names[] = {"third", "<anon>", "first"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ids[i], want_ids[i]);
    EXPECT_STREQ(names[i], want_names[i]);
  }
  // The two arrays are separate blocks that the caller frees. The name strings they point to are
  // not freed here.
  SM_free(ids);
  SM_free(names);
  EXPECT_TRUE(messages().empty());
  // A reused slot starts anonymous.
  ASSERT_EQ(UNDO_set_markpoint(), 5);
  // Markpoint 5 took the slot that was last named "4th", so a name that survived reuse would show
  // up in the first entry.
  UNDO_ask_available_markpoints(&count, &ids, &names);
  EXPECT_STREQ(names[0], "<anon>");
  SM_free(ids);
  SM_free(names);
}

// Counts the transient blocks now allocated as allocations minus frees. It is meant for comparing
// before and after, since other blocks may be live as well.
uint64_t live_transient_blocks() {
  SM_statistics_s s;
  SM_ask_area_statistics(0, &s);
  return s.transient_allocs - s.transient_frees;
}

// The answer is cleared before anything can fail, and a refusal of the second array leaves the
// first one behind in no one's hands.
TEST_F(UndoMarkpoints, AvailableMarkpointsAreClearedFirstAndNothingStaysWhenRefused) {
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  ASSERT_EQ(UNDO_set_markpoint(), 2);
  int count = 0;
  int* ids = nullptr;
  char** names = nullptr;
  UNDO_ask_available_markpoints(&count, &ids, &names);
  ASSERT_EQ(count, 2);
  // The first, successful call serves to measure the id array, so that a hole of exactly that size
  // can be kept for the call that must fail.
  const size_t id_bytes = size_t(SM_length(ids));
  SM_free(ids);
  SM_free(names);
  void* room_for_ids = SM_alloc(id_bytes);
  smtest::FakeOs os;
  // From here on the allocator gets nothing more from the system and has to live on the memory it
  // already holds.
  os.refuse_alloc = true;
  os.install();
  std::vector<void*> filler;
  // Uses up what is left: blocks of 4096 bytes until one is refused, then blocks of 16 for the
  // remaining pieces. The room for the ids is still allocated, so the loops cannot take it.
  for (size_t size : {size_t(4096), size_t(16)})
    while (raised_code([&] { filler.push_back(SM_alloc(size)); }) == 0) {
    }
  SM_free(room_for_ids);  // the first array fits here, the second nowhere
  // Taken after the room was freed and before the call. If the id array were allocated and then
  // not given back on failure, the count afterwards would be one higher.
  const uint64_t live = live_transient_blocks();
  int callers_ids[2];
  char* callers_names[2];
  // Values that are neither zero nor null, so that the checks below can tell cleared answers from
  // untouched ones.
  count = 7;
  ids = callers_ids;
  names = callers_names;
  EXPECT_EQ(raised_code([&] { UNDO_ask_available_markpoints(&count, &ids, &names); }),
            SM_err_out_of_memory);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(live_transient_blocks(), live);
  // The real system functions come back before the filler blocks are freed.
  smtest::FakeOs::uninstall();
  for (void* p : filler) SM_free(p);
}

// The answer is true only when no record has been made since the last set or roll back. With no
// markpoint ever set it is false.
TEST_F(UndoMarkpoints, AmIAtMarkpoint) {
  EXPECT_FALSE(UNDO_ask_am_i_at_markpoint());
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  EXPECT_TRUE(UNDO_ask_am_i_at_markpoint());
  Tag tag{1};
  UNDO_set_handler(&tag, traced_void, traced_remover);
  EXPECT_FALSE(UNDO_ask_am_i_at_markpoint());
  ASSERT_EQ(to_markpoint(1), 0);
  EXPECT_TRUE(UNDO_ask_am_i_at_markpoint());  // everything was rolled back
  ASSERT_EQ(UNDO_set_markpoint(), 2);
  // A database handler stays pending until it is committed. Asking in that state gives false and
  // is also reported as misuse.
  UNDO_set_db_handler(&tag, traced_value, traced_remover);
  EXPECT_FALSE(UNDO_ask_am_i_at_markpoint());
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "UNDO_ask_am_i_at_markpoint called with uncommitted db handlers"});
}

TEST_F(UndoMarkpoints, MarkpointIdsRunOutAtTheLargestInt) {
  // Moves the counter close to its end, as getting there by setting markpoints would take about
  // two billion calls.
  context()->last_id = INT_MAX - 1;
  EXPECT_EQ(UNDO_set_markpoint(), INT_MAX);
  // The set is refused before the id could overflow. Markpoint INT_MAX stays valid and can still
  // be rolled back to.
  EXPECT_EQ(UNDO_set_markpoint(), -1);
  EXPECT_EQ(messages(), std::vector<std::string>{"Ran out of markpoint space in the UNDO system"});
  EXPECT_EQ(to_markpoint(INT_MAX), 0);
}

// Checkers run before anything is undone, so a refusal leaves the markpoints and their handlers as
// they were.
TEST_F(UndoMarkpoints, ACheckerThatRefusesStopsTheRollBack) {
  static int refusal;
  Tag handler{1}, checker{2};
  // What the checker returns is its verdict: null lets the roll back go on, anything else refuses
  // it and is handed to the caller as the reason. The address of a static serves as a recognisable
  // value.
  checker.result = &refusal;
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_handler(&handler, traced_void, traced_remover);
  ASSERT_EQ(UNDO_set_markpoint(), 2);
  UNDO_set_checker(&checker, traced_value, traced_remover);
  EXPECT_FALSE(UNDO_sure_to_go_to_markpoint(1));
  // The checker belongs to markpoint 2, so it stands in the way of a roll back to 2 as well as to
  // 1.
  EXPECT_FALSE(UNDO_sure_to_go_to_markpoint(2));
  void* (*function)(void) = nullptr;
  void* reason = nullptr;
  EXPECT_EQ(UNDO_could_i_go_to_markpoint(1, &function, &reason), UNDO_code_checker_refused);
  // On a refusal the caller learns which checker refused as well as its reason.
  EXPECT_EQ(reinterpret_cast<void*>(function), reinterpret_cast<void*>(traced_value));
  EXPECT_EQ(reason, &refusal);
  EXPECT_EQ(UNDO_to_markpoint(1, &function, &reason), UNDO_code_checker_refused);
  EXPECT_EQ(reason, &refusal);
  // Four questions were asked but the checker ran only for the last two:
  // UNDO_sure_to_go_to_markpoint answers from the presence of a checker without calling it.
  EXPECT_EQ(joined(), "F2 F2");  // the checker ran twice; nothing was undone
  EXPECT_EQ(UNDO_ask_latest_markpoint(), 2);
  EXPECT_FALSE(UNDO_is_backing());
  EXPECT_EQ(log_text(), "error 420002 from could_i_go_to_markpoint\n");
  checker.result = nullptr;
  trace().clear();
  EXPECT_EQ(UNDO_to_markpoint(1, &function, &reason), 0);
  EXPECT_EQ(function, nullptr);
  // F2 is the check that now passes. The checker is then removed without a second run, and the
  // handler of markpoint 1 is undone after it.
  EXPECT_EQ(joined(), "F2 R2 F1 R1");
}

// "Sure" means that no record on the way could refuse. Ordinary and absolute handlers do not count
// against it, but a database handler or an absolute checker does, even when it belongs to a newer
// markpoint than the target.
TEST_F(UndoMarkpoints, SureToGoLooksForCheckersAndDatabaseHandlers) {
  Tag tag{1};
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_handler(&tag, traced_void, traced_remover);
  ASSERT_EQ(UNDO_set_markpoint(), 2);
  UNDO_set_absolute_handler(&tag, traced_void, traced_remover);
  EXPECT_TRUE(UNDO_sure_to_go_to_markpoint(1));
  EXPECT_TRUE(UNDO_sure_to_go_to_markpoint(2));
  for (UNDO_record_kind_t kind : {UNDO_record_db_handler, UNDO_record_absolute_checker}) {
    // The ids are 3 and then 4, because rolling back to 3 at the end of the first round does not
    // free that id.
    ASSERT_EQ(UNDO_set_markpoint(), kind == UNDO_record_db_handler ? 3 : 4);
    register_kind(kind, &tag);
    // Commits the database handler of the first round, since a pending one is reported as misuse
    // and the test ends by expecting no message.
    UNDO_commit_db_handlers();
    EXPECT_FALSE(UNDO_sure_to_go_to_markpoint(1)) << kind;
    UNDO_change_database_routine(run_database);
    ASSERT_EQ(to_markpoint(kind == UNDO_record_db_handler ? 3 : 4), 0);
  }
  EXPECT_TRUE(UNDO_sure_to_go_to_markpoint(1));
  EXPECT_EQ(joined(), "F1 R1 F1 R1");  // the database handler's function, then its remover
  EXPECT_TRUE(messages().empty());
}

// There is room for three contexts: the default one, 0, and two more. Unlike a markpoint id, the
// number of a forgotten context is given out again.
TEST_F(UndoContexts, AFourthContextIsRefused) {
  EXPECT_EQ(UNDO_create_context(), 1);
  EXPECT_EQ(UNDO_create_context(), 2);
  EXPECT_EQ(UNDO_create_context(), -1);
  EXPECT_EQ(messages(), std::vector<std::string>{"Requesting too many contexts"});
  UNDO_forget_context(1);
  EXPECT_EQ(UNDO_create_context(), 1);
  EXPECT_EQ(UNDO_create_context(), -1);
}

// The stack starts at depth 1 with the default context on it, so 31 pushes fill it. The same
// context may be stacked many times.
TEST_F(UndoContexts, TheStackHoldsThirtyTwo) {
  for (int i = 1; i < 32; ++i) UNDO_push_context(0);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(UNDO__module.stack_depth, 32);
  // A refused push leaves the depth alone, so the caller must not pop for it.
  UNDO_push_context(0);
  EXPECT_EQ(messages(), std::vector<std::string>{"Stacking too many contexts"});
  EXPECT_EQ(UNDO__module.stack_depth, 32);
  for (int i = 1; i < 32; ++i) UNDO_pop_context();
  EXPECT_EQ(messages().size(), 1u);
  // The last entry cannot be popped, so there is always a current context while the module runs.
  UNDO_pop_context();
  EXPECT_EQ(messages().back(), "POP context on empty stack");
  EXPECT_EQ(UNDO__module.stack_depth, 1);
  EXPECT_EQ(context(), &UNDO__module.contexts[0]);
}

// Ids, the latest markpoint and the limit belong to the context on top of the stack. Both contexts
// have a markpoint 1, and lowering the limit in one does not touch the other.
TEST_F(UndoContexts, EachContextHasItsOwnMarkpoints) {
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  ASSERT_EQ(UNDO_set_markpoint(), 2);
  const int second = UNDO_create_context();
  UNDO_push_context(second);
  EXPECT_EQ(UNDO_ask_latest_markpoint(), -1);
  EXPECT_EQ(UNDO_set_markpoint(), 1);
  EXPECT_EQ(UNDO_set_markpoint_limit(4), 10);
  UNDO_pop_context();
  EXPECT_EQ(UNDO_ask_latest_markpoint(), 2);
  EXPECT_EQ(UNDO_ask_markpoint_limit(), 10);
}

// Forgetting makes the changes of the context permanent and does not undo them. The order is that
// of a module exit, the latest markpoint first: R2, then F1 R1.
TEST_F(UndoContexts, ForgettingAContextFlushesItsMarkpoints) {
  const int k = UNDO_create_context();
  UNDO_push_context(k);
  Tag call{1}, handler{2};
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_delayed_call(&call, traced_void, traced_remover);
  ASSERT_EQ(UNDO_set_markpoint(), 2);
  UNDO_set_handler(&handler, traced_void, traced_remover);
  UNDO_set_markpoint_name("named");
  UNDO_pop_context();
  UNDO_forget_context(k);
  EXPECT_EQ(joined(), "R2 F1 R1");
  EXPECT_EQ(undo_area_blocks(), 0);  // slots and names went with the context
  UNDO_push_context(k);
  EXPECT_EQ(messages(), std::vector<std::string>{"Illegal context given to stack context"});
}

// 0 has a message of its own, -1 and 3 lie outside the range of context numbers, and 2 lies inside
// it but was never created. Number 1 turns illegal once it has been forgotten.
TEST_F(UndoContexts, TheDefaultContextStays) {
  struct Case {
    int context;
    const char* message;
  };
  ASSERT_EQ(UNDO_create_context(), 1);
  const Case cases[] = {{0, "Can't forget the default context"},
                        {-1, "Illegal context given to forget context"},
                        {2, "Illegal context given to forget context"},
                        {3, "Illegal context given to forget context"}};
  for (const Case& c : cases) {
    messages().clear();
    UNDO_forget_context(c.context);
    EXPECT_EQ(messages(), std::vector<std::string>{c.message}) << c.context;
  }
  messages().clear();
  UNDO_forget_context(1);
  UNDO_forget_context(1);
  EXPECT_EQ(messages(), std::vector<std::string>{"Illegal context given to forget context"});
  messages().clear();
  UNDO_push_context(4);
  EXPECT_EQ(messages(), std::vector<std::string>{"Illegal context given to stack context"});
}

// Forgetting the current context does not take it off the stack. Until it is popped, calls find no
// usable context and report the system as uninitialised; popping returns to the default context.
TEST_F(UndoContexts, ACurrentContextThatWasForgottenIsUninitialised) {
  const int k = UNDO_create_context();
  UNDO_push_context(k);
  UNDO_forget_context(k);
  EXPECT_EQ(UNDO_set_markpoint(), -1);
  EXPECT_EQ(messages(),
            std::vector<std::string>{"UNDO_set_markpoint called for uninitialised UNDO system"});
  UNDO_pop_context();
  EXPECT_EQ(UNDO_set_markpoint(), 1);
}

TEST_F(UndoContexts, HooksGiveThePreviousOne) {
  auto handler = [](int) { return 1; };
  // The plus sign turns the lambda, which captures nothing, into a plain function pointer, so that
  // the value handed back can be compared with it.
  EXPECT_EQ(UNDO_change_error_handler(+handler), nullptr);
  EXPECT_EQ(UNDO_change_error_handler(nullptr), +handler);
  EXPECT_EQ(UNDO_change_database_routine(run_database), nullptr);
  EXPECT_EQ(UNDO_change_database_routine(nullptr), run_database);
  EXPECT_EQ(UNDO_change_error_routine(nullptr), record_message);
  // Puts the recording routine back; the null given back confirms that the previous call really
  // removed it.
  EXPECT_EQ(UNDO_change_error_routine(record_message), nullptr);
}

// ---- Misuse ----

struct MisuseCase {
  const char* call;
  // Returns codes, flags and pointers alike as an integer, so that one table can hold calls of
  // different types.
  std::function<intptr_t()> run;
  const char* message;
  intptr_t result;
};

intptr_t as_value(bool b) { return b ? 1 : 0; }

// Calls that give an id or a code answer -1, while those that give a count, a limit or a flag
// answer 0. The name in the message is not always that of the function called: UNDO_to_markpoint
// reports could_i_go_to_markpoint, whose check it shares.
std::vector<MisuseCase> uninitialised_cases() {
  return {
      {"set_markpoint", [] { return intptr_t(UNDO_set_markpoint()); },
       "UNDO_set_markpoint called for uninitialised UNDO system", -1},
      {"forget_markpoint", [] { return intptr_t(UNDO_forget_markpoint(1)); },
       "UNDO_forget_markpoint called for uninitialised UNDO system", -1},
      {"to_markpoint", [] { return intptr_t(UNDO_to_markpoint(1, nullptr, nullptr)); },
       "could_i_go_to_markpoint called for uninitialised UNDO system", -1},
      {"could_i_go", [] { return intptr_t(UNDO_could_i_go_to_markpoint(1, nullptr, nullptr)); },
       "could_i_go_to_markpoint called for uninitialised UNDO system", -1},
      {"set_limit", [] { return intptr_t(UNDO_set_markpoint_limit(3)); },
       "UNDO_set_markpoint_limit called for uninitialised UNDO system", 0},
      {"ask_limit", [] { return intptr_t(UNDO_ask_markpoint_limit()); },
       "UNDO_ask_markpoint_limit called for uninitialised UNDO system", 0},
      {"ask_count", [] { return intptr_t(UNDO_ask_markpoint_count()); },
       "UNDO_ask_markpoint_count called for uninitialised UNDO system", 0},
      {"ask_latest", [] { return intptr_t(UNDO_ask_latest_markpoint()); },
       "UNDO_ask_latest_markpoint called for uninitialised UNDO system", -1},
      {"ask_available",
       [] {
         // Starts from 7, 8 and 8, which would add up to 23 if left alone. The expected sum of 0
         // shows that the answers are cleared even when the call is refused.
         int count = 7;
         int* ids = reinterpret_cast<int*>(8);
         char** names = reinterpret_cast<char**>(8);
         UNDO_ask_available_markpoints(&count, &ids, &names);
         return intptr_t(count) + reinterpret_cast<intptr_t>(ids) +
                reinterpret_cast<intptr_t>(names);
       },
       "UNDO_ask_available_markpoint called for uninitialised UNDO system", 0},
      {"set_name",
       [] {
         UNDO_set_markpoint_name("x");
         return intptr_t(0);
       },
       "UNDO_set_markpoint_name called for uninitialised UNDO system", 0},
      {"reset_name",
       [] {
         UNDO_reset_markpoint_name("x");
         return intptr_t(0);
       },
       "UNDO_reset_markpoint_name called for uninitialised UNDO system", 0},
      {"am_i_at", [] { return as_value(UNDO_ask_am_i_at_markpoint()); },
       "UNDO_ask_am_i_at_markpoint called for uninitialised UNDO system", 0},
  };
}

TEST_F(UndoMisuse, CallsWithoutAContext) {
  UNDO_exit_module();
  started_ = false;
  for (const MisuseCase& c : uninitialised_cases()) {
    messages().clear();
    EXPECT_EQ(c.run(), c.result) << c.call;
    EXPECT_EQ(messages(), std::vector<std::string>{c.message}) << c.call;
  }
}

// Hooks that differ from the installed ones, so that a change wrongly accepted while backing would
// show up when the test reads the hooks back.
void no_routine(char*) {}
int no_handler(int) { return 0; }
bool no_database(bool (*)(void)) { return true; }

// These calls are made from inside a handler that a roll back is running. Each has to be refused
// with exactly one message and must leave the roll back and the module as they were.
std::vector<MisuseCase> backing_cases() {
  // Static, so that the lambdas can use both without capturing them and they outlive this
  // function.
  static Tag other{9};
  static unsigned char bytes[8];
  return {
      {"set_markpoint", [] { return intptr_t(UNDO_set_markpoint()); },
       "UNDO_set_markpoint called whilst backing", -1},
      {"forget_markpoint", [] { return intptr_t(UNDO_forget_markpoint(1)); },
       "UNDO_forget_markpoint called while inside backing routine", -1},
      {"to_markpoint",
       [] {
         void* reason = nullptr;
         const int rc = UNDO_to_markpoint(1, nullptr, &reason);
         // The code only gets through when the reason text is right too; otherwise 0 is returned,
         // which fails the comparison.
         return std::strcmp(static_cast<char*>(reason), "already backing") == 0 ? intptr_t(rc) : 0;
       },
       "undo to markpoint called while inside backing routine", UNDO_code_backing_failed},
      {"to_after_markpoint", [] { return intptr_t(UNDO_to_after_markpoint(1, nullptr, nullptr)); },
       "undo to markpoint called while inside backing routine", UNDO_code_backing_failed},
      {"could_i_go", [] { return intptr_t(UNDO_could_i_go_to_markpoint(1, nullptr, nullptr)); },
       "UNDO_could i go to markpoint called while inside backing routine", -1},
      {"sure_to_go", [] { return as_value(UNDO_sure_to_go_to_markpoint(1)); },
       "UNDO_sure to go to markpoint called while inside backing routine", 0},
      {"set_limit", [] { return intptr_t(UNDO_set_markpoint_limit(3)); },
       "UNDO_set_markpoint_limit called while inside backing routine", 0},
      {"ask_limit", [] { return intptr_t(UNDO_ask_markpoint_limit()); },
       "UNDO_ask_markpoint_limit called while inside backing routine", 0},
      {"ask_count", [] { return intptr_t(UNDO_ask_markpoint_count()); },
       "UNDO_ask_markpoint_count called while inside backing routine", 0},
      {"change_error_routine",
       [] { return reinterpret_cast<intptr_t>(UNDO_change_error_routine(no_routine)); },
       "UNDO_change error routine called while inside backing routine", 0},
      {"change_error_handler",
       [] { return reinterpret_cast<intptr_t>(UNDO_change_error_handler(no_handler)); },
       "UNDO_change error handler called while inside backing routine", 0},
      {"change_database_routine",
       [] { return reinterpret_cast<intptr_t>(UNDO_change_database_routine(no_database)); },
       "UNDO_change database_routine called while inside backing routine", 0},
      {"save_bytes",
       [] {
         UNDO_save_bytes(bytes, 8);
         return intptr_t(0);
       },
       "UNDO_save_bytes called while inside backing routine", 0},
      {"set_delayed_call",
       [] {
         UNDO_set_delayed_call(&other, traced_void, traced_remover);
         // The trace was emptied at the start of the round, so the expected 1 covers all that was
         // traced up to the return of the refused registration.
         return intptr_t(trace().size());
       },
       "UNDO: trying to set backer while inside backing routine", 1},
      {"forget_context",
       [] {
         // The check for the default context comes before the one for backing, hence this message.
         // Forgetting another context while it is backing is tested separately.
         UNDO_forget_context(0);
         return intptr_t(0);
       },
       "Can't forget the default context", 0},
      {"exit_module",
       [] {
         UNDO_exit_module();
         return intptr_t(0);
       },
       "UNDO_exit module called while inside backing routine", 0},
  };
}

// Each case gets its own markpoint with one handler, and rolling back to it runs the case as the
// handler's action. The roll back itself must still succeed.
TEST_F(UndoMisuse, CallsWhileBacking) {
  for (const MisuseCase& c : backing_cases()) {
    messages().clear();
    trace().clear();
    // A value that no case expects, so an action that never ran cannot pass for a correct result.
    intptr_t result = 12345;
    // The record points to this local tag, which is fine because the roll back in the same round
    // uses the record up.
    Tag tag{1};
    tag.action = [&] { result = c.run(); };
    const int id = UNDO_set_markpoint();
    ASSERT_GT(id, 0) << c.call;
    UNDO_set_handler(&tag, traced_void, nullptr);
    ASSERT_EQ(to_markpoint(id), 0) << c.call;
    EXPECT_EQ(result, c.result) << c.call;
    EXPECT_EQ(messages(), std::vector<std::string>{c.message}) << c.call;
    // Nothing changed: the hooks are the ones set, the module still runs.
    EXPECT_EQ(UNDO_change_error_routine(record_message), record_message) << c.call;
    EXPECT_EQ(UNDO_change_error_handler(nullptr), nullptr) << c.call;
    EXPECT_EQ(UNDO_change_database_routine(nullptr), nullptr) << c.call;
    EXPECT_FALSE(UNDO_is_backing()) << c.call;
  }
  // The refused UNDO_set_markpoint_limit(3) left no mark, and one slot was enough for all rounds,
  // since each set reused the slot freed by the round before.
  EXPECT_EQ(UNDO_ask_markpoint_limit(), 10);
  EXPECT_EQ(UNDO_ask_markpoint_count(), 1);
}

TEST_F(UndoMisuse, OtherStates) {
  struct Case {
    const char* call;
    std::function<intptr_t()> run;
    const char* message;
    intptr_t result;
  };
  const Case cases[] = {
      {"who_was_responsible outside",
       [] {
         // Not null to begin with, so the result 0 shows that the call clears the answer even when
         // it refuses.
         void* (*who)(void) = reinterpret_cast<void* (*)(void)>(8);
         UNDO_who_was_responsible(&who);
         return reinterpret_cast<intptr_t>(who);
       },
       "UNDO_who_was_responsible called while outside backing routine", 0},
      {"negative limit", [] { return intptr_t(UNDO_set_markpoint_limit(-1)); },
       "UNDO_set_markpoint_limit called with -ve value", 10},
      {"set_name without markpoint",
       [] {
         UNDO_set_markpoint_name("x");
         return intptr_t(0);
       },
       "UNDO_set_markpoint_name called with no markpoint set", 0},
      {"reset_name without markpoint",
       [] {
         UNDO_reset_markpoint_name("x");
         return intptr_t(0);
       },
       "UNDO_reset_markpoint_name called with no markpoint set", 0},
      {"sure_to_go above the last id", [] { return as_value(UNDO_sure_to_go_to_markpoint(3)); },
       "bad markpoint passed to sure_to_go_to_markpoint", 0},
      {"sure_to_go below 1", [] { return as_value(UNDO_sure_to_go_to_markpoint(0)); },
       "bad markpoint passed to sure_to_go_to_markpoint", 0},
      {"sure_to_go rolled back", [] { return as_value(UNDO_sure_to_go_to_markpoint(2)); },
       "bad (old and thrown away) markpoint passed to sure_to_go_to_markpoint", 0},
  };
  // Markpoints 1 and 2 set and both rolled back: the ring holds only free slots.
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  // With 2 as the last id, 3 is too high, 0 is too low, and 2 is in range but gone, which gives
  // the message about old markpoints. The naming calls find only free slots and so no markpoint to
  // name.
  ASSERT_EQ(UNDO_set_markpoint(), 2);
  ASSERT_EQ(to_markpoint(1), 0);
  for (const Case& c : cases) {
    messages().clear();
    EXPECT_EQ(c.run(), c.result) << c.call;
    EXPECT_EQ(messages(), std::vector<std::string>{c.message}) << c.call;
  }
}

// The handler tries to forget the very context whose roll back is running it. The attempt is
// refused, and the roll back carries on to a normal end.
TEST_F(UndoMisuse, ForgettingAContextThatIsBacking) {
  const int k = UNDO_create_context();
  UNDO_push_context(k);
  Tag tag{1};
  tag.action = [k] { UNDO_forget_context(k); };
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  UNDO_set_handler(&tag, traced_void, traced_remover);
  EXPECT_EQ(to_markpoint(1), 0);
  EXPECT_EQ(messages(),
            std::vector<std::string>{"UNDO_forget_context called while inside backing routine"});
  EXPECT_EQ(UNDO_set_markpoint(), 2);  // the context is still there
}

// The error routine only receives messages. Without one, misuse is still refused with the same
// results: the limit stays 10 and an unknown markpoint gives its code.
TEST_F(UndoMisuse, WithoutAnErrorRoutineMisuseIsSilent) {
  UNDO_change_error_routine(nullptr);
  EXPECT_EQ(UNDO_set_markpoint_limit(-3), 10);
  UNDO_pop_context();
  EXPECT_EQ(UNDO_forget_markpoint(5), UNDO_code_bad_markpoint);
  EXPECT_TRUE(messages().empty());
}

// ---- Who was responsible ----

void* (*responsible)(void) = nullptr;

// Runs as an undo handler, since the question is only allowed while backing. The answer concerns
// the record that is being undone at that moment.
void ask_responsible(void*) { UNDO_who_was_responsible(&responsible); }

// Kept out of line so that it has an address range of its own, in which the recorded return
// address can be looked for.
__attribute__((noinline)) void register_asking_handler() {
  UNDO_set_handler(nullptr, ask_responsible, nullptr);
  // Keeps the registration from being the last thing in the function. As a tail call it would
  // return straight to the test, and the recorded address would lie outside this function.
  asm volatile("" ::: "memory");
}

TEST_F(UndoMarkpoints, NoCallerIsRecordedAtLevelZero) {
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  register_asking_handler();
  // Starts as a non-null value, so the null afterwards must have been written by the handler.
  responsible = reinterpret_cast<void* (*)(void)>(8);
  ASSERT_EQ(to_markpoint(1), 0);
  EXPECT_EQ(responsible, nullptr);
  EXPECT_TRUE(messages().empty());
}

TEST_F(UndoTestLevel1, TheCallerOfARegistrationIsRecorded) {
  ASSERT_EQ(UNDO_set_markpoint(), 1);
  register_asking_handler();
  responsible = nullptr;
  ASSERT_EQ(UNDO_to_markpoint(1, nullptr, nullptr), 0);
  // The return address of the registration lies inside the function that registered.
  const auto* start = reinterpret_cast<const char*>(&register_asking_handler);
  const auto* at = reinterpret_cast<const char*>(responsible);
  EXPECT_GT(at, start);
  // The size of the function is not known here, so 4096 bytes serves as a generous upper bound.
  EXPECT_LT(at, start + 4096);
  EXPECT_TRUE(messages().empty());
}

}  // namespace
