/*
 * Exercises the resource tracker through its public calls, and looks into the pool record and the
 * storage manager to confirm what those calls leave behind. The fixture brings the undo module up
 * and down around each test, so markpoints can be set, rolled back or forgotten. The tests cover
 * the pool's area, table growth, undo, misuse reports, creation-site texts and the order of
 * listing. The creation-site test passes its pool and expected line number through file-level
 * variables, because the registration has to happen inside separate helper functions.
 */
#include "kelp/rsrctrk/rsrctrk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/rsrctrk/rsrctrk_private.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/undo/undo.h"
#include "testkit/kelp_test.h"

namespace {

using Kez::Error::Exception;

using testkit::live_blocks;
using testkit::stream_text;

// The message of the internal error f raises, "" when none.
template <class F>
std::string internal_error(F f) {
  // Only Exception is caught, so anything else thrown by f fails the test. The empty result for a
  // normal return cannot match the non-empty messages expected by the callers.
  try {
    f();
  } catch (Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    EXPECT_EQ(ERROR_code_internal, ex.askCode());
    const std::string message = ex.askSyslogMessage();
    ex.doDefaultEndAction(ERROR_recover_quiet);
    return message;
  }
  return "";
}

// The undo module is started after the base fixture and shut down before it, so it runs entirely
// within the base fixture's lifetime.
class RsrctrkTest : public testkit::LoggedStorageTest {
 protected:
  void SetUp() override {
    LoggedStorageTest::SetUp();
    UNDO_init_module();
  }
  void TearDown() override {
    UNDO_exit_module();
    LoggedStorageTest::TearDown();
  }
  // True when the undo module reports 0. The two output arguments have to be supplied, but no test
  // looks at them.
  static bool roll_back(int markpoint) {
    void* (*function)(void) = nullptr;
    void* reason = nullptr;
    return UNDO_to_markpoint(markpoint, &function, &reason) == 0;
  }
};

TEST_F(RsrctrkTest, PoolLivesInAnUntrackedAreaOfItsOwn) {
  RSRCTRK_pool_struct_s* pool =
      RSRCTRK_create_pool("a name longer than thirty-two characters", false, 40);
  // Exactly 32 characters are kept, and the requested depth of 40 is lowered to 32.
  EXPECT_STREQ("a name longer than thirty-two ch", pool->name);
  EXPECT_EQ(RSRCTRK_MAX_DEPTH, pool->depth);
  // The area name is cut to what a block-storage pool name holds.
  EXPECT_STREQ("RSRCTRK a name longer than thir", SM_ask_area_name(pool->area));
  EXPECT_FALSE(SM_ask_tracking_allowed(pool->area));
  EXPECT_EQ(RSRCTRK__INITIAL_BUCKETS, pool->bucket_count);
  // Copied because the pool record disappears together with its area.
  const int area = pool->area;
  RSRCTRK_delete_pool(pool);
  EXPECT_EQ(nullptr, SM__ask_area_record(area));
}

TEST_F(RsrctrkTest, BucketsDoubleOnTheRegistrationAfterFourPerBucket) {
  RSRCTRK_pool_struct_s* pool = RSRCTRK_create_pool("many", false, 0);
  // Supplies 8193 distinct addresses. The tracker stores only the addresses, so single bytes will
  // do.
  std::vector<char> things(8193);
  // The last of these still finds 8191 live records, below the limit of 4 * 2048 = 8192, so the
  // table stays at 2048.
  for (int i = 0; i < 8192; ++i) RSRCTRK_alloc_resource(pool, &things[size_t(i)]);
  EXPECT_EQ(2048, pool->bucket_count);
  EXPECT_EQ(8192, pool->live);
  // This registration finds 8192 live records, reaches the limit and doubles the table before
  // adding its own.
  RSRCTRK_alloc_resource(pool, &things[8192]);
  EXPECT_EQ(4096, pool->bucket_count);
  EXPECT_EQ(8193, pool->live);
  // A record left in its old bucket after the doubling would be missed here.
  for (int i = 0; i < 8193; ++i)
    ASSERT_TRUE(RSRCTRK_active_resource(pool, &things[size_t(i)])) << i;
  // An address never registered changes nothing.
  int other = 0;
  RSRCTRK_free_resource(pool, &other);
  EXPECT_EQ(8193, pool->live);
  RSRCTRK_free_resource(pool, &things[5]);
  EXPECT_FALSE(RSRCTRK_active_resource(pool, &things[5]));
  EXPECT_EQ(8192, pool->live);
  RSRCTRK_empty_pool(pool);
  EXPECT_EQ(0, pool->live);
  EXPECT_FALSE(RSRCTRK_active_resource(pool, &things[0]));
  RSRCTRK_delete_pool(pool);
}

TEST_F(RsrctrkTest, UndoablePoolRollsBackRegistrationsAndUnregistrations) {
  RSRCTRK_pool_struct_s* pool = RSRCTRK_create_pool("undoable", true, 0);
  int a = 0, b = 0, c = 0;
  // Registered before the markpoint, so the roll back must keep this resource while it drops b.
  RSRCTRK_alloc_resource(pool, &a);
  const int mark = UNDO_set_markpoint();
  ASSERT_GT(mark, 0);
  RSRCTRK_alloc_resource(pool, &b);
  RSRCTRK_free_resource(pool, &a);
  EXPECT_FALSE(RSRCTRK_active_resource(pool, &a));
  EXPECT_TRUE(RSRCTRK_active_resource(pool, &b));
  ASSERT_TRUE(roll_back(mark));
  EXPECT_TRUE(RSRCTRK_active_resource(pool, &a));
  EXPECT_FALSE(RSRCTRK_active_resource(pool, &b));
  // The count went from 1 to 2 with b and back to 1 without a. Undoing both changes must end at 1
  // again.
  EXPECT_EQ(1, pool->live);

  // Unregistered records stay until the markpoint is discarded for good.
  RSRCTRK_alloc_resource(pool, &c);
  const int second = UNDO_set_markpoint();
  // Taken while the records of a and c are both allocated, as the baseline for the counts below.
  const uint64_t blocks = live_blocks(pool->area);
  RSRCTRK_empty_pool(pool);
  EXPECT_EQ(0, pool->live);
  // Emptying an undoable pool under a markpoint unlinks the records but frees none of them.
  EXPECT_EQ(blocks, live_blocks(pool->area));
  // Forgetting the markpoint makes the change final and lets the delayed frees run, which accounts
  // for the two blocks fewer.
  EXPECT_EQ(0, UNDO_forget_markpoint(second));
  EXPECT_EQ(blocks - 2, live_blocks(pool->area));
  EXPECT_FALSE(RSRCTRK_active_resource(pool, &a));
  // Without a markpoint the change is permanent at once.
  RSRCTRK_alloc_resource(pool, &b);
  RSRCTRK_free_resource(pool, &b);
  // The record of b was allocated and freed again straight away, so the count is back where it
  // was.
  EXPECT_EQ(blocks - 2, live_blocks(pool->area));
}

TEST_F(RsrctrkTest, UndoableCreationAndDeletion) {
  const int mark = UNDO_set_markpoint();
  RSRCTRK_pool_struct_s* pool = RSRCTRK_create_pool("made", true, 0);
  // The area number is saved because the roll back frees the pool that holds it.
  const int area = pool->area;
  int x = 0;
  // Adds a second undo step whose record lies in the pool's area, so it has to be undone before
  // the creation is.
  RSRCTRK_alloc_resource(pool, &x);
  ASSERT_TRUE(roll_back(mark));
  EXPECT_EQ(nullptr, SM__ask_area_record(area));  // the pool went with its area

  pool = RSRCTRK_create_pool("kept", true, 0);
  RSRCTRK_alloc_resource(pool, &x);
  const int deleting = UNDO_set_markpoint();
  RSRCTRK_delete_pool(pool);
  EXPECT_TRUE(pool->deleted);
  ASSERT_TRUE(roll_back(deleting));
  EXPECT_FALSE(pool->deleted);
  // Deletion only marks the pool, so its records are intact once the mark is taken back.
  EXPECT_TRUE(RSRCTRK_active_resource(pool, &x));
  const int again = UNDO_set_markpoint();
  RSRCTRK_delete_pool(pool);
  // The area has to outlive the deletion for as long as a roll back is possible.
  EXPECT_NE(nullptr, SM__ask_area_record(pool->area));
  const int kept_area = pool->area;
  EXPECT_EQ(0, UNDO_forget_markpoint(again));
  EXPECT_EQ(nullptr, SM__ask_area_record(kept_area));
}

// The misuse the module reports as internal errors.
TEST_F(RsrctrkTest, MisuseIsAnInternalError) {
  RSRCTRK_pool_struct_s* pool = RSRCTRK_create_pool("misused", true, 0);
  int x = 0;
  RSRCTRK_alloc_resource(pool, &x);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "Attempt to register resource &%p twice for RSRCTRK pool misused",
                static_cast<void*>(&x));
  EXPECT_EQ(expected, internal_error([&] { RSRCTRK_alloc_resource(pool, &x); }));
  // The refused second registration must leave no extra record or count behind.
  EXPECT_EQ(1, pool->live);

  // Keeps the deleted pool in memory. Without a markpoint the deletion would free it at once, and
  // the calls below would read freed storage.
  UNDO_set_markpoint();
  RSRCTRK_delete_pool(pool);
  char* text = nullptr;
  const struct {
    const char* operation;
    // The lambdas capture nothing, so they convert to this plain function pointer and each
    // operation fits one signature.
    void (*call)(RSRCTRK_pool_struct_s*, int*, char**);
  } rows[] = {
      {"RSRCTRK_active_resource",
       [](RSRCTRK_pool_struct_s* p, int* a, char**) { RSRCTRK_active_resource(p, a); }},
      {"RSRCTRK_alloc_resource",
       [](RSRCTRK_pool_struct_s* p, int* a, char**) { RSRCTRK_alloc_resource(p, a + 1); }},
      {"RSRCTRK_free_resource",
       [](RSRCTRK_pool_struct_s* p, int* a, char**) { RSRCTRK_free_resource(p, a); }},
      {"RSRCTRK_empty_pool", [](RSRCTRK_pool_struct_s* p, int*, char**) { RSRCTRK_empty_pool(p); }},
      {"RSRCTRK_delete_pool",
       [](RSRCTRK_pool_struct_s* p, int*, char**) { RSRCTRK_delete_pool(p); }},
      {"RSRCTRK_for_all_live_resources",
       [](RSRCTRK_pool_struct_s* p, int*, char**) {
         // A null fn would return quietly on a live pool, so this row also shows that the deleted
         // check comes first.
         RSRCTRK_for_all_live_resources(p, nullptr, nullptr);
       }},
      {"RSRCTRK_ask_creation_site",
       [](RSRCTRK_pool_struct_s* p, int* a, char** t) { RSRCTRK_ask_creation_site(p, a, t); }},
      {"RSRCTRK_print_live_resources",
       [](RSRCTRK_pool_struct_s* p, int*, char**) { RSRCTRK_print_live_resources(p, stdout); }},
  };
  for (const auto& row : rows) {
    std::snprintf(expected, sizeof expected, "%s called on deleted pool misused &%p", row.operation,
                  static_cast<void*>(pool));
    EXPECT_EQ(expected, internal_error([&] { row.call(pool, &x, &text); }));
  }
  EXPECT_EQ(1, pool->live);  // nothing changed
}

/* ---- creation sites ---- */

RSRCTRK_pool_struct_s* site_pool = nullptr;
int site_thing = 0;
// Filled in by site_caller at run time, so the expected text follows the code when lines move.
int site_line = 0;

// It must stay a real frame, as the tracker skips the return into this function and records from
// its caller on. The empty asm after the call keeps the compiler from turning it into a tail call.
__attribute__((noinline)) void register_here() {
  RSRCTRK_alloc_resource(site_pool, &site_thing);
  __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) void site_caller() {
  // The registering call stands on the very next line, hence the + 1. Nothing may be put between
  // the two.
  site_line = __LINE__ + 1;
  register_here();
  __asm__ volatile("" ::: "memory");
}

// Returns "(null)" for an address that is not live, so that case can be told from an empty text.
// It also confirms that the text lies in the pool's area, and frees it.
std::string site_of(RSRCTRK_pool_struct_s* pool, const void* address) {
  char* text = nullptr;
  RSRCTRK_ask_creation_site(pool, address, &text);
  if (text == nullptr) return "(null)";
  EXPECT_EQ(pool->area, SM_ask_area(text));
  const std::string copy = text;
  SM_free(text);
  return copy;
}

TEST_F(RsrctrkTest, CreationSiteTexts) {
  // Depth 3 leaves room for site_caller, the test body and one frame above it.
  site_pool = RSRCTRK_create_pool("sites", false, 3);
  site_caller();
  // The first line is the caller of the routine that registered.
  const std::string site = site_of(site_pool, &site_thing);
  const std::string first =
      "(anonymous namespace)::site_caller() (rsrctrk_test:" + std::to_string(site_line) + ")\n";
  EXPECT_EQ(0u, site.find(first)) << site;
  EXPECT_NE(std::string::npos, site.find("CreationSiteTexts"));
  // All three entries are filled, so the text must stop at the depth without a null entry to end
  // it.
  EXPECT_EQ(3, std::count(site.begin(), site.end(), '\n'));
  int other = 0;
  EXPECT_EQ("(null)", site_of(site_pool, &other));

  // An address without any name gives the module's file name.
  void** stack = RSRCTRK__recorded_stack(site_pool, &site_thing);
  ASSERT_NE(nullptr, stack);
  uintptr_t start = 0, end = 0;
  ASSERT_TRUE(ERROR_get_shared_library_range(1, &start, &end, nullptr));
  stack[0] = reinterpret_cast<void*>(start + 16);
  // Cuts the stack to one entry, so exactly one line is expected although the depth is 3.
  stack[1] = nullptr;
  EXPECT_EQ("rsrctrk_test\n", site_of(site_pool, &site_thing));
  // An empty first entry stands for a stack that could not be recorded, which gives a different
  // text from depth 0 below.
  stack[0] = nullptr;
  EXPECT_EQ("No traceback found", site_of(site_pool, &site_thing));

  RSRCTRK_pool_struct_s* shallow = RSRCTRK_create_pool("shallow", false, 0);
  RSRCTRK_alloc_resource(shallow, &other);
  EXPECT_EQ("No traceback asked for\n", site_of(shallow, &other));
}

void collect(RSRCTRK_pool_struct_s*, const void* address, void* data) {
  static_cast<std::vector<const void*>*>(data)->push_back(address);
}

TEST_F(RsrctrkTest, LiveResourcesInBucketOrderNewestFirst) {
  RSRCTRK_pool_struct_s* pool = RSRCTRK_create_pool("print", false, 0);
  // Two addresses in one bucket and one in another, found by the hash.
  std::vector<char> space(1 << 16);
  const void* a = &space[0];
  // The initial count can be used for the hash because three registrations never make the table
  // grow.
  const unsigned bucket = MACH_hash_address(a, RSRCTRK__INITIAL_BUCKETS);
  const void* same = nullptr;
  const void* other = nullptr;
  // Tries the 8191 addresses after a, in steps of 8, and stops once both kinds are found.
  for (size_t i = 8; i < space.size() && (same == nullptr || other == nullptr); i += 8) {
    const unsigned b = MACH_hash_address(&space[i], RSRCTRK__INITIAL_BUCKETS);
    if (b == bucket && same == nullptr) same = &space[i];
    if (b != bucket && other == nullptr) other = &space[i];
  }
  ASSERT_NE(nullptr, same);
  ASSERT_NE(nullptr, other);
  // The order matters: same comes after a, so it must be listed before a in their common bucket,
  // even with other registered in between.
  RSRCTRK_alloc_resource(pool, a);
  RSRCTRK_alloc_resource(pool, other);
  RSRCTRK_alloc_resource(pool, same);
  std::vector<const void*> order;
  RSRCTRK_for_all_live_resources(pool, collect, &order);
  // Buckets are visited by rising index, so other comes first only if its bucket number is below
  // the one shared by a and same.
  const bool other_first = MACH_hash_address(other, RSRCTRK__INITIAL_BUCKETS) < bucket;
  const std::vector<const void*> expected = other_first ? std::vector<const void*>{other, same, a}
                                                        : std::vector<const void*>{same, a, other};
  EXPECT_EQ(expected, order);

  FILE* f = std::tmpfile();
  RSRCTRK_print_live_resources(pool, f);
  std::string want;
  for (const void* p : expected) {
    char line[64];
    std::snprintf(line, sizeof line, "Live resource &%p\n", p);
    // Each entry ends with an empty line, and depth 0 makes the site text the same for all three
    // resources.
    want += std::string(line) + "--------------------\nNo traceback asked for\n\n";
  }
  EXPECT_EQ(want, stream_text(f));
  std::fclose(f);
}

}  // namespace
