// The storage manager inside the system: raised errors, decoder texts, counted starts, the
// out-of-memory report and a start-up that fails without ending the process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <typeinfo>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/sm/sm_test_support.h"

namespace {

using Kez::Error::Exception;
using Kez::Error::Severe;
using Kez::Error::Standard;

// What a test keeps of a raised error once the handler has ended. If nothing is raised, the
// defaults stay, so a test that compares code with a real number fails without checking thrown.
// severe and standard come from separate casts, so both can be false for an error of neither
// class.
struct Caught {
  bool thrown = false;
  int code = 0;
  bool severe = false;
  bool standard = false;
  std::string message;
  std::string file;
};

// Runs f and turns a raised error into a value. Every field is read between ERROR_CATCH_START and
// doDefaultEndAction, the same bracket that without_failure in sm_init.cpp uses. An exception of
// another type is not caught and fails the test.
template <typename F>
Caught catch_from(F&& f) {
  Caught c;
  try {
    f();
  } catch (Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    c.thrown = true;
    c.code = ex.askCode();
    c.severe = dynamic_cast<Severe*>(&ex) != nullptr;
    c.standard = dynamic_cast<Standard*>(&ex) != nullptr;
    c.message = ex.askSyslogMessage();
    c.file = ex.askFileName();
    ex.doDefaultEndAction(ERROR_recover_default);
  }
  return c;
}

// Declared apart from its definition to carry the attribute, which makes the compiler check the
// arguments against the format string: parameter 1 is the format, and the values start at
// parameter 2.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
  // Longer results are cut to 511 characters plus the terminator, so an expected message must stay
  // below that.
  char buffer[512];
  va_list args;
  va_start(args, f);
  std::vsnprintf(buffer, sizeof buffer, f, args);
  va_end(args);
  return buffer;
}

class SmInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
    MACH_init_module();
    SM_init_module();
  }
  void TearDown() override {
    // SM_exit_module returns at once when the count is 0, so surplus calls do no harm, and up to
    // four starts left over by a failed test are undone. The loop after it ends starts made
    // directly with SM_init, which the module's count does not know.
    for (int i = 0; i < 4; ++i) SM_exit_module();
    while (SM__is_started()) SM_exit();
    // Detached before the file is closed, so that the error module is not left holding a closed
    // stream.
    ERROR__set_log_stream(nullptr);
    if (log_ != nullptr) std::fclose(log_);
  }
  FILE* log_ = nullptr;
};

// Calls the handler directly, so no real damage to the storage manager is needed to reach each
// code. Two texts are checked per row: the raised message with its values filled in, and the fixed
// text that ERROR_decode finds in sm_messages.
TEST_F(SmInitTest, EveryCodeRaisesItsKindWithItsMessageAndDecodes) {
  const SM_error_handler_t handler = SM__ask_system_error_handler();
  // Only printed, never dereferenced. Expected texts with an address go through format because the
  // output of %p depends on the C library.
  void* const A = reinterpret_cast<void*>(0x5a5a0);
  // The name that area_name finds for area 1, which is why the rows that print an area pass 1 as
  // their value.
  const char* const n1 = "SM system persistent area";
  enum { error, severe };
  struct Row {
    int code;
    int kind;
    int value;
    std::string message;
    // Null where sm_messages has no entry. 915 and 916 have a case of their own in the handler but
    // no text to decode; 931 and 4711 fall to its default case.
    const char* decoded;
  };
  const Row rows[] = {
      {901, severe, 0, format("Invalid address (&%p) found in integrity check", A),
       "Invalid address found in Storage Manager"},
      {902, error, 77, "Bad size (77) for allocation request",
       "Bad size for allocation request in Storage Manager"},
      {903, error, 123, "Run out of space whilst trying to allocate block of 123 bytes",
       "Out of memory"},
      {904, error, 0, format("Attempt to free already free block at &%p", A),
       "Attempt to free already free memory in Storage Manager"},
      {905, error, 9, "Invalid mark identifier (9) specified",
       "Invalid Storage Manager mark identifier specified"},
      {906, severe, -42, format("Invalid trailer (-42) found in block &%p", A),
       "Invalid trailer found in Storage Manager block"},
      {907, severe, 0, format("Block (&%p) overwritten", A), "Storage Manager overwritten"},
      {908, error, 0, format("Operation attempted on free block (&%p)", A),
       "Storage Manager operation attempted on free block"},
      {909, error, 3, "Bad storage type 3 specified", "Bad type passed to Storage Manager"},
      {910, error, 0, format("Operation attempted on persistant block (&%p)", A),
       "Operation attempted on persistant Storage Manager block"},
      {911, error, 0, format("Operation attempted on transient block (&%p)", A),
       "Operation attempted on transient Storage Manager block"},
      {912, error, 5, "Bad state 5 found", "Bad state passed to Storage Manager"},
      {913, severe, 0, format("Impossible zero size block found (&%p)", A),
       "Unexpected zero size Storage Manager block found"},
      {914, severe, 314, "Storage manager corrupted sm line 314", "Storage Manager corrupted"},
      {915, error, 0, "Storage manager called when not initialised", nullptr},
      {916, severe, 0, "Storage manager initialisation failure", nullptr},
      {917, error, 2, "Found 2 more transient blocks than expected",
       "Found more transient Storage Manager blocks than expected"},
      {918, error, -1, "Found -1 more persistent blocks than expected",
       "Found more persistent Storage Manager blocks than expected"},
      {919, severe, 12, "SM free chain corrupt sm line 12", "Storage Manager free chain corrupt"},
      {920, error, 44, "Invalid area identifier 44", "Invalid storage area identifier"},
      {921, error, 1, format("Can not perform operation on system area (%s 1)", n1),
       "Operation invalid on system storage area"},
      {922, error, 1, format("Memory block &%p is not in area %s 1", A, n1),
       "Memory block not allocated in correct area"},
      {923, error, 7, "Bad SM option 7 specified", "Invalid Storage Manager option specified"},
      {924, severe, 99, "SM assertion failure on line 99",
       "Internal Storage Manager assertion failure"},
      {925, error, 1,
       format("Attempt to use SM_free on &%p in area %s 1 for which it is disabled", A, n1),
       "SM_free disabled on this area"},
      {926, error, 1, format("SM_free_in_area called for &%p which is not in area %s 1", A, n1),
       "SM_free_in_area called with inconsistent arguments"},
      {931, error, 6, format("Unknown error code from SM 931 (address &%p in 6)", A), nullptr},
      {4711, error, 6, format("Unknown error code from SM 4711 (address &%p in 6)", A), nullptr},
  };
  for (const Row& r : rows) {
    const Caught c = catch_from([&] { handler(r.code, A, r.value); });
    // Ends the test here, since the remaining fields would hold only defaults.
    ASSERT_TRUE(c.thrown) << r.code;
    EXPECT_EQ(r.code, c.code);
    // Checked in both directions together with the next line: a severe row must not arrive as
    // Standard, nor an error row as Severe.
    EXPECT_EQ(r.kind == severe, c.severe) << r.code;
    EXPECT_EQ(r.kind == error, c.standard) << r.code;
    EXPECT_EQ(r.message, c.message) << r.code;
    EXPECT_EQ("kelp/sm/sm_init", c.file);
    const char* text = ERROR_decode(r.code);
    if (r.decoded == nullptr)
      EXPECT_EQ(nullptr, text) << r.code;
    else
      EXPECT_STREQ(r.decoded, text) << r.code;
  }
  // 949 has no message, yet it belongs to the range that SM_init_module registered, so its base is
  // still found.
  EXPECT_EQ(900, ERROR_ask_base(949));
  EXPECT_TRUE(ERROR_is_out_of_memory_code(903));
}

TEST_F(SmInitTest, FailuresReachCallersAsRaisedErrors) {
  // 0x80000000 is 2147483648, one more than an int can hold. The handler receives the size as an
  // int, so the message shows -2147483648.
  Caught c = catch_from([] { SM_alloc(0x80000000u); });
  EXPECT_EQ(902, c.code);
  EXPECT_EQ("Bad size (-2147483648) for allocation request", c.message);
  void* p = SM_alloc_persistent(10);
  void* keep = SM_alloc_persistent(10);
  SM_free(p);
  c = catch_from([&] { SM_free(p); });
  EXPECT_EQ(904, c.code);
  c = catch_from([] { SM_alloc_in_area(0, 8); });
  EXPECT_EQ("Can not perform operation on system area (SM system transient area 0)", c.message);
  // Still succeeds after three raised errors: a refused call leaves the manager usable.
  SM_free(keep);
}

// The fixture's start has made the count 1. The calls here take it to 2, back to 1 with nothing
// torn down, and then to 0, where the manager really stops.
TEST_F(SmInitTest, StartsAndStopsAreCounted) {
  SM_init_module();  // does nothing more
  SM_exit_module();
  EXPECT_TRUE(SM__is_started());
  EXPECT_STREQ("Out of memory", ERROR_decode(903));
  SM_exit_module();
  EXPECT_FALSE(SM__is_started());
  // The last stop forgets every decoder range and the out-of-memory codes.
  EXPECT_EQ(nullptr, ERROR_decode(903));
  EXPECT_FALSE(ERROR_is_out_of_memory_code(903));
}

// The fixture's own start is given back first, so that the direct SM_init is the one that starts
// the manager. SM_init_module then finds it running and puts its handler in place of the null one,
// which does not count as a conflict.
TEST_F(SmInitTest, ManagerStartedByAnotherModuleKeepsRunningUntilItsStop) {
  SM_exit_module();
  ASSERT_TRUE(SM_init(nullptr));  // as the undo module does, without a handler
  SM_init_module();
  // The change returns the handler it replaces, so setting the same one again reads the current
  // handler without altering it.
  EXPECT_EQ(SM__ask_system_error_handler(),
            SM_change_error_handler(SM__ask_system_error_handler()));
  SM_exit_module();
  EXPECT_TRUE(SM__is_started());
  EXPECT_TRUE(SM_exit());
}

// Only its address matters: it is neither null nor the system's handler, the two cases that
// SM_init_module accepts.
void other_handler(int, const void*, int) {}

// EXPECT_EXIT runs the block in a child process, so neither the exit nor the half-made start
// reaches the other tests.
TEST(SmInitDeathTest, ConflictingHandlersCollapse) {
  EXPECT_EXIT(
      {
        MACH_init_module();
        SM_init(other_handler);
        SM_init_module();
      },
      ::testing::ExitedWithCode(1), "Attempt to set up conflicting error handlers for the SM");
}

// Not a fixture test, because SetUp would have started the manager before the fake system was
// installed.
TEST(SmInitStart, RefusedReservationFailsTheStartAndTheProcessGoesOn) {
  FILE* log = std::tmpfile();
  ERROR__set_log_stream(log);
  // 2M is 2 * 1048576 = 2097152 bytes, the number expected in the message below. It must be set
  // before the start that reads it.
  setenv("BSM_RESERVE", "2M", 1);
  smtest::FakeOs os;
  os.reserve_budget = 0;
  os.install();
  MACH_init_module();
  testing::internal::CaptureStderr();
  // The handler throws out of SM_init, so SM_init_module is left before it registers anything or
  // sets its count. That is what lets the second call below run the whole start again.
  const Caught c = catch_from([] { SM_init_module(); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c.thrown);
  EXPECT_EQ(916, c.code);
  EXPECT_TRUE(c.severe);
  EXPECT_NE(std::string::npos, err.find("BSM_RESERVE: reserve memory failed 2097152"));
  EXPECT_FALSE(SM__is_started());
  EXPECT_EQ(0, BSM__ask_start_count());
  // Reports the state as a returned code; nothing is raised.
  EXPECT_EQ(916, SM_validate_all());
  // Once the system allows it, the start goes through.
  os.reserve_budget = -1;
  SM_init_module();
  EXPECT_TRUE(SM__is_started());
  EXPECT_EQ(3, os.reserves);  // one refused, then two regions
  void* p = SM_alloc(100);
  EXPECT_NE(nullptr, p);
  SM_exit_module();
  unsetenv("BSM_RESERVE");
  ERROR__set_log_stream(nullptr);
  std::fclose(log);
}

TEST_F(SmInitTest, OutOfMemoryRaises903AfterTheReport) {
  smtest::FakeOs os;
  os.install();
  // Set after the fixture's start, which needs memory of its own.
  os.refuse_alloc = true;
  const int before = os.allocs;
  // Larger than the chunk that the decoder ranges already occupy.
  const Caught c = catch_from([] { SM_alloc_persistent(3 << 20); });
  EXPECT_EQ(903, c.code);
  EXPECT_EQ("Run out of space whilst trying to allocate block of 3145728 bytes", c.message);
  // Shows that the fake system was really asked, so 903 comes from the refusal and not from an
  // earlier check of the size.
  EXPECT_GT(os.allocs, before);
  os.refuse_alloc = false;
}

// The flag behind this is never cleared, so the third check needs a process in which no report has
// yet asked for details. The first two calls return before setting it and so do not use up the
// single chance.
TEST(SmOutOfMemoryReport, DetailsOncePerRunAndNotForLargeOrLowMemoryFailures) {
  const BSM_out_of_memory_info_t large{BSM_status_no_memory, 5 * 1048576, true};
  const BSM_out_of_memory_info_t refused{BSM_status_low_memory, 100, false};
  const BSM_out_of_memory_info_t small{BSM_status_no_memory, 100, false};
  EXPECT_FALSE(SM__oom_report_wants_details(&large));
  EXPECT_FALSE(SM__oom_report_wants_details(&refused));
  EXPECT_TRUE(SM__oom_report_wants_details(&small));
  EXPECT_FALSE(SM__oom_report_wants_details(&small));
}

TEST(SmSystemTables, PersistentWhileTheManagerRunsAndNeverFreedTwice) {
  FILE* log = std::tmpfile();
  ERROR__set_log_stream(log);
  SM__Hold hold;
  void* early = SM__alloc_system_table(64, &hold);  // before the start: the C++ heap
  MACH_init_module();
  SM_init_module();
  void* table = SM__alloc_system_table(64, &hold);
  EXPECT_EQ(SM_persistent_area, SM_ask_area(table));
  void* gone = SM__alloc_system_table(32, &hold);
  SM__free_system_table(table);
  // Freeing one table must leave its neighbour of the same owner intact.
  EXPECT_EQ(0, SM_validate(gone));
  // Recorded with session 0, so it goes back to the C++ heap even though the manager is running
  // now.
  SM__free_system_table(early);
  SM_exit_module();
  // gone lay in the persistent area that the stop released; a later run must not free it.
  MACH_init_module();
  SM_init_module();
  // Same size as gone, so it may be given the same address. If the stale table were freed into
  // this run, this block could be the one lost.
  void* again = SM_alloc_persistent(32);
  SM__free_system_table(gone);
  EXPECT_EQ(32, SM_length(again));
  SM_exit_module();
  ERROR__set_log_stream(nullptr);
  std::fclose(log);
}

// A module starting afresh drops its tables: those on the C++ heap are freed (a leak would
// show under LeakSanitizer), those of an ended run are forgotten, and other owners' stay.
TEST(SmSystemTables, DroppingFreesWhatIsThereAndForgetsWhatWentWithAStop) {
  FILE* log = std::tmpfile();
  ERROR__set_log_stream(log);
  SM__Hold hold, other;
  SM__alloc_system_table(64, &hold);  // before the start: the C++ heap
  // A table on the C++ heap does not call take, so the hold is not tied to any run.
  EXPECT_FALSE(hold.lapsed());
  MACH_init_module();
  SM_init_module();
  SM__alloc_system_table(64, &hold);
  void* others = SM__alloc_system_table(48, &other);
  EXPECT_TRUE(hold.current());
  SM_exit_module();
  EXPECT_TRUE(hold.lapsed());
  EXPECT_TRUE(other.lapsed());
  SM_init_module();
  // A new run does not revive the hold; it stays lapsed until its tables are dropped.
  EXPECT_TRUE(hold.lapsed());
  // As large as hold's lost table and filled with a pattern, so that a free or write through the
  // old address would probably show in the bytes checked below.
  auto* fresh = static_cast<unsigned char*>(SM_alloc_persistent(64));
  std::memset(fresh, 0xA7, 64);
  SM__drop_system_tables(&hold);
  EXPECT_FALSE(hold.lapsed());
  EXPECT_FALSE(hold.current());
  for (int i = 0; i < 64; ++i) ASSERT_EQ(0xA7, fresh[i]);
  // other now owns a table of this run while the record of its older one is still listed; the
  // session kept with each entry tells them apart.
  void* live = SM__alloc_system_table(32, &other);
  EXPECT_TRUE(other.current());
  SM__drop_system_tables(&hold);  // nothing of hold's left; other's table stays
  EXPECT_EQ(0, SM_validate(live));
  SM__free_system_table(others);  // of the ended run: forgotten, not freed
  SM__drop_system_tables(&other);
  EXPECT_EQ(0, SM_validate_all());
  SM_exit_module();
  ERROR__set_log_stream(nullptr);
  std::fclose(log);
}

}  // namespace
