// Timers and call-record sets with their report in the system log.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/clock/clock.h"
#include "kelp/clock/clock_test_support.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

using clocktest::raised;

// Runs each test between a start and a stop of the storage manager. The tests expect ids to begin
// at 0 and read the slot count as an absolute number, so they depend on no timer or table
// surviving from the test before.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MACH_init_module();
    MACH__checking_level = 0;
    ERROR_set_traceback(false);  // misuse is expected here; keep it out of the log
    SM_init_module();
  }
  void TearDown() override { SM_exit_module(); }

  // Presets every field to -1, a value no check here accepts, so a field the call leaves unwritten
  // fails the test instead of passing as zero. When the call raises, the exception passes straight
  // through to the caller, which is what the misuse tests catch.
  static CLOCK_timer_values_s read(unsigned short id, CLOCK_read_timer_opt_t option) {
    CLOCK_timer_values_s v{-1.0, -1.0, -1.0};
    CLOCK_read_timer(id, option, &v);
    return v;
  }
};

TEST_F(TimerTest, IdsAreSlotsReusedAfterTheTableIsFreed) {
  EXPECT_EQ(0, CLOCK__ask_timer_slots());
  const unsigned short first = CLOCK_create_timer(false);
  EXPECT_EQ(0, first);
  EXPECT_EQ(10, CLOCK__ask_timer_slots());
  // This is the only live timer, so deleting it must release the whole table: the slot count falls
  // from 10 to 0, and the next create starts again at id 0.
  CLOCK_delete_timer(first);
  EXPECT_EQ(0, CLOCK__ask_timer_slots());
  EXPECT_EQ(0, CLOCK_create_timer(true));
}

TEST_F(TimerTest, TheTableGrowsTenSlotsAtATimeAndReusesTheFirstFreeSlot) {
  // Ids 0 to 9 fill the first ten slots and id 10 forces a second ten, hence 20. Alternating the
  // start flag mixes running and stopped timers, so the numbering is shown not to depend on it.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(i, CLOCK_create_timer(i % 2 == 0));
  EXPECT_EQ(20, CLOCK__ask_timer_slots());
  // Slot 7 is freed before slot 3, yet 3 must be handed out first: the lowest free slot wins, not
  // the one free longest. With both refilled, the next id is 11, which still fits in the 20 slots.
  CLOCK_delete_timer(7);
  CLOCK_delete_timer(3);
  EXPECT_EQ(3, CLOCK_create_timer(false));
  EXPECT_EQ(7, CLOCK_create_timer(false));
  EXPECT_EQ(11, CLOCK_create_timer(false));
  EXPECT_EQ(20, CLOCK__ask_timer_slots());
}

TEST_F(TimerTest, NoIdIsHandedOutPastTheLimit) {
  // The test does not put the limit back, while TheLastIdIs65534 needs 65535 ids. Run in one
  // process, the two rely on the limit not outliving the fixture's teardown.
  CLOCK__set_timer_id_limit(25);
  for (int i = 0; i < 25; ++i) ASSERT_EQ(i, CLOCK_create_timer(false));
  // Growth in tens would give 30 slots here; the last step is cut to the limit, so the table goes
  // 10, 20, 25.
  EXPECT_EQ(25, CLOCK__ask_timer_slots());
  const auto r = raised([] { CLOCK_create_timer(false); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("all 25 timer ids are in use")) << r.message;
  // A full table is not a lasting failure: freeing one id in the middle makes the next create
  // succeed with that same id.
  CLOCK_delete_timer(12);
  EXPECT_EQ(12, CLOCK_create_timer(false));
}

TEST_F(TimerTest, TheLastIdIs65534) {
  // ASSERT stops at the first wrong id, where EXPECT could report tens of thousands of failures.
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(i, CLOCK_create_timer(false));
  EXPECT_EQ(65535, CLOCK__ask_timer_slots());
  EXPECT_EQ(ERROR_code_internal, raised([] { CLOCK_create_timer(false); }).code);
  // 65535 is the largest 16-bit value and lies one past the last slot, so it must be refused as an
  // invalid timer even when the table is completely full.
  EXPECT_EQ(CLOCK_err_invalid_timer, raised([] { CLOCK_start_timer(65535); }).code);
  CLOCK_delete_timer(65534);
  EXPECT_EQ(65534, CLOCK_create_timer(false));
}

TEST_F(TimerTest, RunsAddUp) {
  const unsigned short id = CLOCK_create_timer(false);
  EXPECT_EQ(CLOCK_timer_stopped, CLOCK_ask_state_of_timer(id));
  // Two runs of 60 ms must total at least 0.12 s, which fails if a start discards the earlier run.
  // Only lower bounds are checked, because usleep may sleep longer than asked on a busy machine.
  for (int run = 0; run < 2; ++run) {
    CLOCK_start_timer(id);
    EXPECT_EQ(CLOCK_timer_running, CLOCK_ask_state_of_timer(id));
    usleep(60000);
    CLOCK_stop_timer(id);
  }
  const CLOCK_timer_values_s v = read(id, CLOCK_read_timer_read);
  EXPECT_GE(v.real_time, 0.12);
  EXPECT_GE(v.cpu_time, 0.0);
  EXPECT_EQ(0.0, v.child_cpu_time);
  // A stopped timer reads the same every time.
  const CLOCK_timer_values_s again = read(id, CLOCK_read_timer_read);
  EXPECT_EQ(v.real_time, again.real_time);
  EXPECT_EQ(v.cpu_time, again.cpu_time);
}

// Timer errors name their source as the other modules do, not by the build's absolute path.
TEST_F(TimerTest, ErrorsNameTheShortSource) {
  // Created already running, so the start below is the misuse that raises.
  const unsigned short id = CLOCK_create_timer(true);
  try {
    CLOCK_start_timer(id);
    ADD_FAILURE() << "no error";
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    EXPECT_STREQ("kelp/clock/clock_timer", ex.askFileName());
    ex.doDefaultEndAction(ERROR_recover_quiet);
  }
}

TEST_F(TimerTest, ReadingWithoutStoppingLeavesTheTimerRunning) {
  const unsigned short id = CLOCK_create_timer(true);
  usleep(20000);
  const CLOCK_timer_values_s first = read(id, CLOCK_read_timer_read);
  EXPECT_GE(first.real_time, 0.02);
  EXPECT_EQ(CLOCK_timer_running, CLOCK_ask_state_of_timer(id));
  EXPECT_EQ(CLOCK_err_timer_running, raised([&] { CLOCK_start_timer(id); }).code);
  usleep(20000);
  const CLOCK_timer_values_s second = read(id, CLOCK_read_timer_read);
  // A reading is the total since the start, not the time since the previous reading, so the second
  // one contains the first plus the 20 ms slept in between. The refused start above must not have
  // disturbed the count either.
  EXPECT_GE(second.real_time, first.real_time + 0.02);
  const CLOCK_timer_values_s stopped = read(id, CLOCK_read_timer_stop);
  EXPECT_GE(stopped.real_time, second.real_time);
  EXPECT_EQ(CLOCK_timer_stopped, CLOCK_ask_state_of_timer(id));
}

TEST_F(TimerTest, ReadingWithDeleteFreesTheId) {
  const unsigned short id = CLOCK_create_timer(true);
  const unsigned short other = CLOCK_create_timer(false);
  usleep(10000);
  EXPECT_GE(read(id, CLOCK_read_timer_delete).real_time, 0.01);
  // The other timer still keeps the table alive, so the id is refused because its slot is free,
  // not because there is no table.
  EXPECT_EQ(CLOCK_err_invalid_timer, raised([&] { read(id, CLOCK_read_timer_read); }).code);
  // A stopped timer may be read and deleted.
  EXPECT_EQ(0.0, read(other, CLOCK_read_timer_delete).real_time);
  // Deleting through a read counts like CLOCK_delete_timer: once the last timer is gone, the table
  // is freed.
  EXPECT_EQ(0, CLOCK__ask_timer_slots());
}

TEST_F(TimerTest, ResetClearsTheTotals) {
  const unsigned short id = CLOCK_create_timer(true);
  usleep(10000);
  CLOCK_stop_timer(id);
  CLOCK_reset_timer(id);
  EXPECT_EQ(0.0, read(id, CLOCK_read_timer_read).real_time);
  CLOCK_start_timer(id);
  usleep(10000);
  // Resetting a running timer must neither stop it nor raise; it goes on counting, so the stopping
  // read below still covers the last 10 ms.
  CLOCK_reset_timer(id);
  EXPECT_EQ(CLOCK_timer_running, CLOCK_ask_state_of_timer(id));
  usleep(10000);
  EXPECT_GE(read(id, CLOCK_read_timer_stop).real_time, 0.01);
}

TEST_F(TimerTest, MisuseRaisesWithTheTimersId) {
  const unsigned short running = CLOCK_create_timer(true);   // id 0
  const unsigned short stopped = CLOCK_create_timer(false);  // id 1
  const unsigned short deleted = CLOCK_create_timer(false);  // id 2
  CLOCK_delete_timer(deleted);
  // Codes are spelled as numbers so that a changed constant shows up here. The invalid ids cover
  // different cases: 2 was deleted, 9 lies in the ten-slot table but was never handed out, 10 is
  // the first id past the table, and 65535 is the highest value the type holds.
  struct {
    std::function<void()> call;
    int code;
    const char* message;
  } const rows[] = {
      {[&] { CLOCK_start_timer(running); }, 760001,
       "Attempt to start already running timer, id = 0"},
      {[&] { CLOCK_stop_timer(stopped); }, 760002, "Attempt to stop already stopped timer, id = 1"},
      {[&] { read(stopped, CLOCK_read_timer_stop); }, 760002,
       "Attempt to stop already stopped timer, id = 1"},
      {[&] { CLOCK_start_timer(deleted); }, 760003, "Attempt to start invalid timer, id = 2"},
      {[&] { CLOCK_stop_timer(10); }, 760003, "Attempt to stop invalid timer, id = 10"},
      {[&] { read(65535, CLOCK_read_timer_read); }, 760003,
       "Attempt to read invalid timer, id = 65535"},
      {[&] { CLOCK_ask_state_of_timer(9); }, 760003,
       "Attempt to ask state of invalid timer, id = 9"},
      {[&] { CLOCK_reset_timer(deleted); }, 760003, "Attempt to reset invalid timer, id = 2"},
      {[&] { CLOCK_delete_timer(deleted); }, 760003, "Attempt to delete invalid timer, id = 2"},
  };
  for (const auto& row : rows) {
    const auto r = raised(row.call);
    EXPECT_EQ(row.code, r.code) << row.message;
    EXPECT_NE(std::string::npos, r.message.find(row.message)) << r.message;
  }
  // Nothing changed on the way.
  EXPECT_EQ(CLOCK_timer_running, CLOCK_ask_state_of_timer(running));
  EXPECT_EQ(CLOCK_timer_stopped, CLOCK_ask_state_of_timer(stopped));
}

TEST_F(TimerTest, TimeOfDayIsWithinADay) {
  const double t = CLOCK_get_time_of_day();
  EXPECT_GE(t, 0.0);
  EXPECT_LT(t, 86400.0);
  // Seconds since the epoch modulo 86400 count from midnight UTC, so the expected time of day is
  // UTC, not local time. The tolerance covers the dropped fraction and the gap between the two
  // clock calls.
  const double expected = static_cast<double>(time(nullptr) % 86400);
  EXPECT_NEAR(expected, t, 2.0) << "unless midnight passed just now";
}

/* ---- call records ---- */

TEST_F(TimerTest, RecordsAddUpPerNameInInsertionOrder) {
  CLOCK_function_record_set_s* set = CLOCK_new_function_record_set();
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i % 20);
    // The name's buffer dies at the end of each pass, so the set has to keep its own copy for the
    // comparison below to hold.
    CLOCK_add_function_call_record(set, name.c_str(), 0.5, 1.0 * i);
  }
  ASSERT_EQ(20, set->n_records);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ("f" + std::to_string(i), set->records[i]->name);
    EXPECT_EQ(2, set->records[i]->calls);
    EXPECT_DOUBLE_EQ(1.0, set->records[i]->cpu);
    // Each name is hit at i and i + 20, so its real time is 2i + 20: f3 gets 3 + 23 = 26.
    EXPECT_DOUBLE_EQ(2.0 * i + 20.0, set->records[i]->real);
  }
  // Names compare byte by byte.
  CLOCK_add_function_call_record(set, "F0", 0.0, 0.0);
  EXPECT_EQ(21, set->n_records);
  int calls;
  double cpu, real;
  CLOCK_total_function_record_set(set, &calls, &cpu, &real);
  // The 40 calls plus the one for F0 make 41; CPU is 40 * 0.5 = 20, and real time is 0 + 1 + ... +
  // 39 = 780.
  EXPECT_EQ(41, calls);
  EXPECT_DOUBLE_EQ(20.0, cpu);
  EXPECT_DOUBLE_EQ(780.0, real);
  CLOCK_del_function_record_set(set);
  CLOCK_del_function_record_set(nullptr);
}

// Adds a private log file to the timer fixture, so that a report written to the system log can be
// read back and compared line by line.
class ReportTest : public TimerTest {
 protected:
  void SetUp() override {
    TimerTest::SetUp();
    // mkdtemp overwrites the six X characters in place, so this must be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/clock_report_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    log_ = dir_ + "/log";
    ERROR_set_signals_enabled(false);
    ERROR_set_system_log(log_.c_str());
    ERROR_init_module();
  }
  // Undoes the setup in reverse: the error module stops before its log's directory is removed, and
  // the storage manager goes last. The error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    ERROR_set_log_file_status(ERROR_log_file_keep);
    ERROR_exit_module();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    TimerTest::TearDown();
  }

  // The lines of the log from the first rule of a report on.
  std::vector<std::string> report_lines() {
    // Reads the log while the error module is still up, so the report must have reached the file
    // by then. Lines before the first double rule are skipped and the closing rule is included.
    // The size check keeps the opening rule from being taken as the closing one.
    std::ifstream in(log_);
    std::vector<std::string> lines;
    std::string line;
    bool in_report = false;
    while (std::getline(in, line)) {
      if (line == std::string(64, '=') && !in_report) in_report = true;
      if (in_report) lines.push_back(line);
      if (in_report && lines.size() > 1 && line == std::string(64, '=')) break;
    }
    return lines;
  }

  std::string dir_, log_;
};

TEST_F(ReportTest, ListsTheTopRecordsAndTheTotals) {
  CLOCK_function_record_set_s* set = CLOCK_new_function_record_set();
  CLOCK_add_function_call_record(set, "alpha", 1.0, 5.0);
  CLOCK_add_function_call_record(set, "delta", 0.25, 1.0);
  CLOCK_add_function_call_record(set, "beta", 2.0, 5.0);
  CLOCK_add_function_call_record(set, "gamma", 0.5, 3.5);
  CLOCK_add_function_call_record(set, "gamma", 0.5, 4.0);
  // Records are ranked by real time: gamma leads with 3.5 + 4.0 = 7.5, and of the two at 5.0,
  // alpha, entered first, comes before beta. Delta misses the top 3 but still counts in the
  // totals: 5 calls, 4.25 CPU, 18.50 real.
  CLOCK_print_real_time_report(set, 3, "open part");
  const std::vector<std::string> expected = {
      "================================================================",
      "open part: report for top 3 calls in operation:",
      "",
      "----------------------------------------------------------------",
      "Function Name                      Calls   CPU total  Real total",
      "----------------------------------------------------------------",
      "gamma                                  2        1.00        7.50",
      "alpha                                  1        1.00        5.00",
      "beta                                   1        2.00        5.00",
      "----------------------------------------------------------------",
      "TOTALS ACROSS ALL CALLS                5        4.25       18.50",
      "================================================================",
  };
  EXPECT_EQ(expected, report_lines());
  CLOCK_del_function_record_set(set);
}

TEST_F(ReportTest, TopBelowOneListsNoRecords) {
  CLOCK_function_record_set_s* set = CLOCK_new_function_record_set();
  CLOCK_add_function_call_record(set, "alpha", 1.0, 5.0);
  // A negative top is shown as 0 in the title and leaves the two rules adjacent, while the totals
  // still cover alpha.
  CLOCK_print_real_time_report(set, -4, "t");
  const std::vector<std::string> expected = {
      "================================================================",
      "t: report for top 0 calls in operation:",
      "",
      "----------------------------------------------------------------",
      "Function Name                      Calls   CPU total  Real total",
      "----------------------------------------------------------------",
      "----------------------------------------------------------------",
      "TOTALS ACROSS ALL CALLS                1        1.00        5.00",
      "================================================================",
  };
  EXPECT_EQ(expected, report_lines());
  CLOCK_del_function_record_set(set);
}

TEST_F(ReportTest, ALargeTopListsTheWholeSet) {
  CLOCK_function_record_set_s* set = CLOCK_new_function_record_set();
  CLOCK_add_function_call_record(set, "a", 0.0, 1.0);
  CLOCK_add_function_call_record(set, "b", 0.0, 2.0);
  CLOCK_print_real_time_report(set, INT_MAX, "big");
  const std::vector<std::string> lines = report_lines();
  // Nine fixed lines plus two records make 11, so INT_MAX must be cut to the set's size. The
  // assertion also guards the indexing below, where records begin at index 6.
  ASSERT_EQ(11u, lines.size());
  EXPECT_EQ("big: report for top 2 calls in operation:", lines[1]);
  // rfind with position 0 is a prefix test; the trailing space makes it match the whole name.
  EXPECT_EQ(0u, lines[6].rfind("b ", 0));
  EXPECT_EQ(0u, lines[7].rfind("a ", 0));
  CLOCK_del_function_record_set(set);
}

}  // namespace
