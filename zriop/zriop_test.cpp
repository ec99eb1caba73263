// The interface's start and stop, its codes, and the boundary where failures raised inside the
// library end.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

#include <new>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/maps/om_maps_schema.h"
#include "kelp/om/om.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/text/text.h"
#include "testkit/files.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"
#include "zriop/zriop_test_support.h"

namespace {

using zriop_test::InterfaceTest;

using ZriopStart = InterfaceTest;

// Everything the start made is stopped by the stop, and a second run of the pair works as the
// first: no module keeps a pointer into the storage the first stop released.
TEST_F(ZriopStart, StartsStopsAndStartsAgain) {
  const std::string journal = dir_.path("journal.txt");
  setenv("ZRIOP_JOURNAL", journal.c_str(), 1);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(0, ZRIOP_init_module());
    EXPECT_TRUE(SM__is_started());
    // The object manager is up with the built-in schemas, and the stop takes its world down.
    ASSERT_NE(nullptr, OM_ask_world());
    EXPECT_STREQ("OM_tag_int_map", OM_ask_class_name(OM_tag_int_map_c));
    EXPECT_EQ(310u, OM_ask_object_id_of_object(OM_ask_class_of_class_id(OM_tag_int_map_c)));
    const std::string log = ERROR_ask_system_log();
    // Messages of modules that start only once are found again after a restart.
    EXPECT_STREQ("Bad argument", ERROR_decode(ZRIOP_err_bad_argument));
    EXPECT_NE(nullptr, ERROR_decode(TEXT_error_base + 1));
    EXPECT_NE(nullptr, ERROR_decode(CFI_err_file_not_found));
    TEXT_s* text = TEXT_create_string("kept text");
    EXPECT_STREQ("kept text", TEXT_to_utf8(text));
    TEXT_free(text);

    CSTREAM_s* stream = memory_stream("line one\nline two\n");
    char line[32];
    EXPECT_EQ(0, ZRIOP_stream_get_line(stream, sizeof line, line));
    EXPECT_STREQ("line one\n", line);
    EXPECT_EQ(0, ZRIOP_stream_close(stream));
    char* uri = nullptr;
    EXPECT_EQ(0, ZRIOP_local_file_to_uri("/a b", &uri));
    EXPECT_STREQ("file:///a%20b", uri);
    ZRIOP_free(uri);
    // Left open on purpose: the stop releases it with all the storage.
    CSTREAM_memory_buffer_s* left = nullptr;
    EXPECT_EQ(0, ZRIOP_create_memory_buffer(&left));

    ZRIOP_exit_module();
    EXPECT_FALSE(SM__is_started());
    EXPECT_EQ(nullptr, OM_ask_world());
    EXPECT_EQ(nullptr, ERROR_ask_system_log_stream());
    EXPECT_EQ(0, ZRIOP__ask_depth());
    // Each run writes a journal of its own, from the start's line to the stop's.
    const std::string lines = testkit::slurp(journal);
    EXPECT_EQ(0u, lines.rfind(log + "\n    => 0\n", 0)) << lines;
    EXPECT_EQ(lines.size() - 18, lines.rfind("ZRIOP_exit_module\n")) << lines;
    EXPECT_FALSE(testkit::exists(log));
  }
}

// Starts are counted: a second start while started starts nothing again and keeps the journal
// going, and only the stop of the last start stops the library.
TEST_F(ZriopStart, StartsAreCounted) {
  const std::string journal = dir_.path("journal.txt");
  setenv("ZRIOP_JOURNAL", journal.c_str(), 1);
  ASSERT_EQ(0, ZRIOP_init_module());
  const std::string log = ERROR_ask_system_log();
  ASSERT_EQ(0, ZRIOP_init_module());
  EXPECT_EQ(log, ERROR_ask_system_log());
  ZRIOP_exit_module();
  EXPECT_TRUE(SM__is_started());
  EXPECT_NE(nullptr, OM_ask_world());
  EXPECT_STREQ("Bad argument", ERROR_decode(ZRIOP_err_bad_argument));
  EXPECT_TRUE(testkit::exists(log));
  ZRIOP_exit_module();
  EXPECT_FALSE(SM__is_started());
  EXPECT_FALSE(testkit::exists(log));
  EXPECT_EQ(log + "\n    => 0\n" + log + "\n    => 0\nZRIOP_exit_module\nZRIOP_exit_module\n",
            testkit::slurp(journal));
  // Counted afresh after the last stop.
  ASSERT_EQ(0, ZRIOP_init_module());
  ZRIOP_exit_module();
  EXPECT_FALSE(SM__is_started());
}

// What goes wrong in a run: nothing, an internal error raised and ended at the interface, an
// ordinary one (which the interface's catch acknowledges), a status returned without a raise,
// or only the end of a stream, which is no failure.
enum class Trouble { none, internal, ordinary, returned, end_of_stream };

struct LogCase {
  const char* name;
  bool debug;
  Trouble trouble;
  bool kept;
};

int raise_internal(void*, int, void*, int*) { ERROR_internal(ERROR_line, "broken stream"); }
int raise_ordinary(void*, int, void*, int*) {
  ERROR_raise(ERROR_line, CFI_err_file_not_found, "The stream's file has gone");
}
int give_nothing(void*, int, void*, int* got) {
  *got = 0;
  return CFI_err_end_of_file;
}

// The status of one read of a stream over read.
int read_once(CSTREAM_read_fn_t read) {
  CSTREAM_s* stream = nullptr;
  if (ZRIOP_stream_create(read, nullptr, nullptr, nullptr, nullptr, nullptr, &stream) != 0)
    return -1;
  char byte;
  int got = -1;
  const int status = ZRIOP_stream_read(stream, 1, &byte, &got);
  ZRIOP_stream_close(stream);
  return status;
}

class ZriopLog : public InterfaceTest, public ::testing::WithParamInterface<LogCase> {};

// The system log is a file the start made itself, only for its owner, in $TMPDIR; after a
// run in which no call failed it is gone unless ZRIOP_DEBUG asks to keep it.
TEST_P(ZriopLog, IsOursAndKeptByPolicy) {
  const LogCase& c = GetParam();
  if (c.debug) setenv("ZRIOP_DEBUG", "1", 1);
  ASSERT_EQ(0, ZRIOP_init_module());
  const std::string log = ERROR_ask_system_log();
  EXPECT_EQ(0u, log.rfind(dir_.name() + "/zriop", 0)) << log;
  EXPECT_EQ(dir_.name().size() + 12, log.size()) << log;
  struct stat st {};
  ASSERT_EQ(0, lstat(log.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(getuid(), st.st_uid);
  EXPECT_EQ(c.debug, ERROR_ask_traceback());
  switch (c.trouble) {
    case Trouble::none:
      break;
    case Trouble::internal:
      EXPECT_EQ(ERROR_code_internal, read_once(raise_internal));
      break;
    case Trouble::ordinary:
      EXPECT_EQ(ZRIOP_err_file_not_found, read_once(raise_ordinary));
      break;
    case Trouble::returned: {
      ZRIOP_part_s* part = nullptr;
      EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_open_part(nullptr, &part));
      EXPECT_EQ(ZRIOP_err_file_not_found, ZRIOP_open_part(dir_.path("missing.prt").c_str(), &part));
      break;
    }
    case Trouble::end_of_stream:
      EXPECT_EQ(ZRIOP_err_end_of_stream, read_once(give_nothing));
      break;
  }
  ZRIOP_exit_module();
  EXPECT_EQ(c.kept, testkit::exists(log));
}

INSTANTIATE_TEST_SUITE_P(Runs, ZriopLog,
                         ::testing::Values(LogCase{"clean", false, Trouble::none, false},
                                           LogCase{"failed", false, Trouble::internal, true},
                                           LogCase{"failed_ordinary", false, Trouble::ordinary,
                                                   true},
                                           LogCase{"failed_returned", false, Trouble::returned,
                                                   true},
                                           LogCase{"ended_stream", false, Trouble::end_of_stream,
                                                   false},
                                           LogCase{"debug", true, Trouble::none, true}),
                         [](const ::testing::TestParamInfo<LogCase>& info) {
                           return info.param.name;
                         });

TEST_F(ZriopStart, LogFallsBackToTmpWhenTmpdirIsUnusable) {
  const std::string missing = dir_.path("missing");
  setenv("TMPDIR", missing.c_str(), 1);
  ASSERT_EQ(0, ZRIOP_init_module());
  EXPECT_EQ(0u, std::string(ERROR_ask_system_log()).rfind("/tmp/zriop", 0))
      << ERROR_ask_system_log();
}

TEST_F(ZriopStart, UnopenableJournalGivesNoJournalAndSuccess) {
  const std::string journal = dir_.path("no/such/directory/journal");
  setenv("ZRIOP_JOURNAL", journal.c_str(), 1);
  EXPECT_EQ(0, ZRIOP_init_module());
  EXPECT_FALSE(testkit::exists(journal));
}

// A start that cannot make its system log returns the code and leaves the host running; the
// stop then undoes what was started.
TEST_F(ZriopStart, FailedStartReturnsItsCodeAndTheStopUndoesIt) {
  const int status = testkit::in_child([] {
    if (!testkit::refuse_system_call(SYS_openat, EACCES)) return 10;
    const int code = ZRIOP_init_module();
    const bool storage_left = SM__is_started();
    ZRIOP_exit_module();
    if (code != ERROR_code_log_not_opened) return 11;
    if (!storage_left || SM__is_started()) return 12;
    return 0;
  });
  EXPECT_EQ(0, status);
}

// The start of sockets and of the file interface, made to fail on request: the program is
// linked with both wrapped (see CMakeLists.txt), and 0 leaves the real status.
int sockets_status = 0;
int files_status = 0;

}  // namespace

extern "C" int __real_tc_init(void);
extern "C" int __real_CFI_initialize(void);
extern "C" int __wrap_tc_init(void) {
  const int status = __real_tc_init();
  return sockets_status != 0 ? sockets_status : status;
}
extern "C" int __wrap_CFI_initialize(void) {
  const int status = __real_CFI_initialize();
  return files_status != 0 ? files_status : status;
}

namespace {

// The start answers the sockets' status; a file interface that did not start is reported only
// when the sockets started. Either way the library runs.
TEST_F(ZriopStart, StartAnswersTheSocketsStatusFirst) {
  const struct {
    int sockets, files, status;
  } cases[] = {{0, 0, 0}, {-1, 0, -1}, {-1, CFI_err_file_not_found, -1},
               {0, CFI_err_file_not_found, CFI_err_file_not_found}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sockets << " " << c.files);
    sockets_status = c.sockets;
    files_status = c.files;
    EXPECT_EQ(c.status, ZRIOP_init_module());
    sockets_status = files_status = 0;
    EXPECT_TRUE(SM__is_started());
    EXPECT_NE(nullptr, OM_ask_world());
    ZRIOP_exit_module();
    EXPECT_FALSE(SM__is_started());
  }
}

// ---- the exit registry ----

struct ExitSeen {
  bool storage = false;
  bool log = false;
  int runs = 0;
};
ExitSeen kernel_seen, caches_seen;

void at_unload_kernel() {
  kernel_seen.storage = SM__is_started();
  kernel_seen.log = ERROR_ask_system_log_stream() != nullptr;
  ++kernel_seen.runs;
}
void at_clear_caches() {
  caches_seen.storage = SM__is_started();
  caches_seen.log = ERROR_ask_system_log_stream() != nullptr;
  ++caches_seen.runs;
}
void raising_work() { ERROR_raise(ERROR_line, 580046, "cannot clear"); }

TEST_F(ZriopStart, ExitRunsRegisteredWorkAtItsStageOnceAndPastFailures) {
  ZRIOP__register_exit_work(ZRIOP__exit_unload_kernel, raising_work);
  ZRIOP__register_exit_work(ZRIOP__exit_unload_kernel, at_unload_kernel);
  ZRIOP__register_exit_work(ZRIOP__exit_unload_kernel, at_unload_kernel);
  ZRIOP__register_exit_work(ZRIOP__exit_clear_caches, at_clear_caches);
  for (int run = 1; run <= 2; ++run) {
    ASSERT_EQ(0, ZRIOP_init_module());
    ZRIOP_exit_module();
    // The kernel goes while storage and log still serve it; the caches once both are gone.
    EXPECT_TRUE(kernel_seen.storage);
    EXPECT_TRUE(kernel_seen.log);
    EXPECT_EQ(run, kernel_seen.runs);
    EXPECT_FALSE(caches_seen.storage);
    EXPECT_FALSE(caches_seen.log);
    EXPECT_EQ(run, caches_seen.runs);
    EXPECT_FALSE(SM__is_started());
  }
}

// ---- codes and the boundary ----

TEST(ZriopCodes, TranslationTable) {
  const struct {
    int internal, interface;
  } table[] = {
      {10001, 400003},  {10002, 400004},    {10003, 400010},   {10004, 400006},   {641000, 400017},
      {641002, 400017}, {1020001, 400012},  {1020023, 400001}, {1780002, 400017}, {580046, 580046},
      {10005, 10005},   {1020029, 1020029}, {400013, 400013},  {820007, 820007},  {0, 0},
      {641001, 641001},
  };
  for (const auto& row : table)
    EXPECT_EQ(row.interface, ZRIOP__translate_error(row.internal)) << row.internal;
}

using ZriopBoundary = InterfaceTest;

struct Raise {
  const char* name;
  void (*raise)();
  int status;
};

Raise raise_case;
int raising_read(void*, int, void*, int*) {
  raise_case.raise();
  return 0;
}

TEST_F(ZriopBoundary, EveryKindOfFailureEndsAtTheHostsCall) {
  const Raise cases[] = {
      {"error", [] { ERROR_raise(ERROR_line, CFI_err_end_of_file, "end"); }, 400001},
      {"unlisted", [] { ERROR_raise(ERROR_line, 580046, "object manager"); }, 580046},
      {"escape", [] { ERROR_escape(ERROR_line, 1020001); }, 400012},
      {"unstoppable", [] { ERROR_raise(ERROR_line, ERROR_code_unstoppable, "host's own"); },
       ERROR_code_unstoppable},
      {"internal", [] { ERROR_internal(ERROR_line, "broken"); }, ERROR_code_internal},
      {"bad_alloc", [] { throw std::bad_alloc(); }, SM_err_out_of_memory},
      {"foreign", [] { throw 42; }, ERROR_code_internal},
  };
  ASSERT_EQ(0, ZRIOP_init_module());
  for (const Raise& c : cases) {
    SCOPED_TRACE(c.name);
    raise_case = c;
    CSTREAM_s* stream = nullptr;
    ASSERT_EQ(
        0, ZRIOP_stream_create(raising_read, nullptr, nullptr, nullptr, nullptr, nullptr, &stream));
    char byte;
    int got = -1;
    EXPECT_EQ(c.status, ZRIOP_stream_read(stream, 1, &byte, &got));
    EXPECT_EQ(0, got);
    EXPECT_EQ(0, ZRIOP__ask_depth());
    EXPECT_EQ(0, ZRIOP_stream_close(stream));
  }
}

// Raw exports return the code as raised: before the start, the storage manager's own.
TEST_F(ZriopBoundary, RawAndTranslatedExportsBeforeTheStart) {
  CSTREAM_memory_buffer_s* buffer = nullptr;
  EXPECT_EQ(SM_err_not_initialised, ZRIOP_create_memory_buffer(&buffer));
  EXPECT_EQ(nullptr, buffer);
  char* uri = nullptr;
  EXPECT_EQ(SM_err_not_initialised, ZRIOP_local_file_to_uri("/x", &uri));
  EXPECT_EQ(nullptr, uri);
  CSTREAM_s* stream = nullptr;
  EXPECT_EQ(SM_err_not_initialised,
            ZRIOP_stream_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &stream));
  EXPECT_EQ(nullptr, stream);
  EXPECT_EQ(0, ZRIOP__ask_depth());
}

// An export called from inside the library keeps the raise going to its caller's catch: a host
// callback of an outer call calls an inner export whose own callback raises.
struct Nest {
  CSTREAM_s* inner = nullptr;
  bool inner_returned = false;
  int depth_inside = 0;
};
Nest nest;

int raising_write(void*, int, const void*, int*) {
  nest.depth_inside = ZRIOP__ask_depth();
  ERROR_raise(ERROR_line, 1780002, "not a part file");
}
int nesting_read(void*, int, void*, int*) {
  int written = 0;
  ZRIOP_stream_write(nest.inner, 1, "x", &written);
  nest.inner_returned = true;
  return 0;
}

TEST_F(ZriopBoundary, InnerExportPassesTheRaiseToTheOuterCatch) {
  ASSERT_EQ(0, ZRIOP_init_module());
  CSTREAM_s* outer = nullptr;
  ASSERT_EQ(0,
            ZRIOP_stream_create(nesting_read, nullptr, nullptr, nullptr, nullptr, nullptr, &outer));
  ASSERT_EQ(0, ZRIOP_stream_create(nullptr, raising_write, nullptr, nullptr, nullptr, nullptr,
                                   &nest.inner));
  char byte;
  int got = -1;
  EXPECT_EQ(ZRIOP_err_not_a_part_file, ZRIOP_stream_read(outer, 1, &byte, &got));
  EXPECT_FALSE(nest.inner_returned);
  EXPECT_EQ(2, nest.depth_inside);
  EXPECT_EQ(0, ZRIOP__ask_depth());
  // Called by the host itself, the same export catches.
  int written = -1;
  EXPECT_EQ(ZRIOP_err_not_a_part_file, ZRIOP_stream_write(nest.inner, 1, "x", &written));
  EXPECT_EQ(1, nest.depth_inside);
  EXPECT_EQ(0, ZRIOP_stream_close(outer));
  EXPECT_EQ(0, ZRIOP_stream_close(nest.inner));
}

TEST_F(ZriopBoundary, SwitchesSetTheErrorModule) {
  ASSERT_EQ(0, ZRIOP_init_module());
  ZRIOP_set_tracebacks(7);
  EXPECT_TRUE(ERROR_ask_traceback());
  ZRIOP_set_tracebacks(0);
  EXPECT_FALSE(ERROR_ask_traceback());
  ZRIOP_set_signals_enabled(1);
  EXPECT_TRUE(ERROR_set_signals_enabled(false));
  ZRIOP_set_signals_enabled(0);
  EXPECT_FALSE(ERROR_set_signals_enabled(false));
  EXPECT_EQ(0, ZRIOP__ask_depth());
}

}  // namespace
