/*
 * Checks what raising, acknowledging, recovering and collapsing do, by calling the ERROR_ front
 * ends and comparing the exception that arrives, the counters and the text written to the log. The
 * ErrorTest fixture puts the log on a temporary file; its helpers copy an exception out of its
 * catch clause or reduce it to its message, so that the checks can run after the clause has ended.
 * The handler list, suppressor, last exception, pending callback exception and checking level are
 * process-wide, and the checks that expect no earlier exception or no recorded main thread need a
 * fresh process. RecoveryPoint raises the checking level and goes through setting a point, running
 * protected work, reading the code, acknowledging and cancelling, in that order. Code that ends
 * the process runs in a child, which is judged by its exit status and its standard error.
 */
#include "kelp/error/error.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

using Kez::Error::Escape;
using Kez::Error::Exception;
using Kez::Error::Severe;
using Kez::Error::Signal;
using Kez::Error::Standard;

// The asctime form with the time-zone name that every record carries (POSIX extended).
const char* const kStamp =
    "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} [^[:space:]]*";

// The frame lines of a trace back (POSIX extended; the line ends are real ones).
const std::string kFrames = "(\\[[ 0-9]+\\] [^\n]*\n)+";

// Whole-text match of a POSIX extended expression.
bool matches(const std::string& text, const std::string& pattern) {
  // The group inside ^( )$ keeps an alternation in the pattern from escaping the anchors.
  // REG_NEWLINE is not given, so ^ and $ stand for the ends of the whole text and not of a line,
  // and a log with one line too many does not match.
  regex_t re;
  if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    // A pattern that does not compile is reported by itself, because a plain false would look like
    // a log that differs.
    ADD_FAILURE() << "bad pattern " << pattern;
    return false;
  }
  const bool hit = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return hit;
}

// Reads the protected suppressed flag, which decides most of what a raise writes.
struct Peek : Exception {
  // Naming the member through Peek satisfies the protected access check, while the resulting
  // pointer has the type of a member of Exception and so applies to any exception. Calling
  // ex.isSuppressed() here would be rejected, since ex is not a Peek. No Peek object is ever made.
  static bool suppressed(const Exception& ex) { return (ex.*(&Peek::isSuppressed))(); }
};

// Every test writes the log into a temporary file and reads it back.
class ErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ASSERT_NE(nullptr, log_);
    ERROR__set_log_stream(log_);
    // Level 0 is the starting point for the tests; those that need the misuse checks raise the
    // level themselves.
    MACH__checking_level = 0;
    // Each test normally has a process of its own; when several share one, start clean.
    if (Exception::hasCallbackException()) caught([] { Exception::throwCallbackException(); });
    // This empties the raise handlers and the counters but leaves the suppressor and the last
    // exception as they are, so a test that sets a suppressor has to remove it.
    Exception::reset();
  }
  // The stream is taken away from the error system before it is closed; otherwise a later record
  // would go to a closed FILE.
  void TearDown() override {
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
    MACH__checking_level = 0;
  }

  // Returns the whole log so far. Tests keep an earlier result and cut it off the front of a later
  // one, as in logText().substr(before.size()), to see only what one step wrote.
  std::string logText() {
    std::fflush(log_);
    // Writing leaves the position at the end of the file, so after the flush the position is also
    // the length of the text.
    const long end = std::ftell(log_);
    std::string text(static_cast<size_t>(end), '\0');
    std::rewind(log_);
    const size_t got = std::fread(text.data(), 1, text.size(), log_);
    text.resize(got);
    // Later records must be appended after what was just read. The C standard also asks for a
    // positioning call between reading and writing on the same update stream.
    std::fseek(log_, 0, SEEK_END);
    return text;
  }

  // Returns a heap copy of the exception that raise throws, or null when it returns normally.
  // Neither the start nor the end action runs, so an unacknowledged error stays counted, which the
  // statistics checks depend on. Exceptions of foreign types pass through.
  template <class F>
  static std::unique_ptr<Exception> caught(F raise) {
    try {
      raise();
    } catch (Exception& ex) {
      // The exception object ends with this clause, so the caller gets a copy. makeCopy keeps the
      // dynamic class, which lets the tests use dynamic_cast on the result.
      return std::unique_ptr<Exception>(ex.makeCopy());
    }
    return nullptr;
  }

  // The message of the internal error that f raises, or "" when it raises none.
  template <class F>
  static std::string internalError(F f) {
    // The Severe clause has to stand before the Exception clause, since the first one that fits is
    // taken and Exception would take a Severe too. Another class is recorded as a failure and then
    // gives "" like no raise at all.
    try {
      f();
    } catch (Severe& ex) {
      EXPECT_EQ(65, ex.askCode());
      return ex.askSyslogMessage();
    } catch (Exception& ex) {
      ADD_FAILURE() << "not an internal error: " << ex.askLeaderLine();
    }
    return "";
  }

  // Open from SetUp to TearDown and owned by the fixture, even while a test points the error
  // system at another stream.
  FILE* log_ = nullptr;
};

// Selects ERROR_raise or ERROR_exception. The difference matters for an ordinary code: 1234 is
// logged through the first when the trace back is on, and stays quiet through the second.
enum class Front { raise, exception };
enum class Cls { severe, signal, standard };

const char* name(Cls c) {
  return c == Cls::severe ? "Severe" : c == Cls::signal ? "Signal" : "Standard";
}

// An exception that is none of the three, such as an Escape, records a failure here and is then
// reported as standard.
Cls classOf(const Exception& ex) {
  if (dynamic_cast<const Severe*>(&ex) != nullptr) return Cls::severe;
  if (dynamic_cast<const Signal*>(&ex) != nullptr) return Cls::signal;
  EXPECT_NE(nullptr, dynamic_cast<const Standard*>(&ex));
  return Cls::standard;
}

// Signal code 8 is left out on purpose of the table: its row with the suppressor set shows that a
// suppressor answering false leaves the record alone.
bool suppress_65_and_1234(int code) { return code == 65 || code == 1234; }

// The first four fields are the input of a raise and the rest is what must come out. kept is the
// code the exception holds afterwards: 0 and -65 both become 65, and other negative codes lose
// their sign.
struct DispatchRow {
  int code;
  Front front;
  bool traceback;
  bool suppressor;
  Cls cls;
  int kept;
  bool suppressed;
  bool logged;  // leader line and record
  // Compared exactly and also pasted into a regular expression, so the two spaces before a number
  // count and a new leader must not hold regex characters unescaped.
  const char* leader;
};

TEST_F(ErrorTest, DispatchTable) {
  const bool on = true, off = false, yes = true, no = false;
  const Front R = Front::raise, E = Front::exception;
  const Cls SEV = Cls::severe, SIG = Cls::signal, STD = Cls::standard;
  // Being suppressed and being logged are separate. Code -1234 through ERROR_raise with the trace
  // back off is neither: it writes nothing, yet it counts as unacknowledged. Positive 1234 with
  // the same settings is suppressed, and 66 is suppressed in all its rows. The suppressor also
  // silences an internal error, which still arrives as a Severe with code 65.
  const DispatchRow rows[] = {
      {0, R, on, no, SEV, 65, no, yes, "INTERNAL ERROR"},
      {0, E, on, no, SEV, 65, no, yes, "INTERNAL ERROR"},
      {65, R, off, no, SEV, 65, no, yes, "INTERNAL ERROR"},
      {-65, R, on, no, SEV, 65, no, yes, "INTERNAL ERROR"},
      {-65, E, off, no, SEV, 65, no, yes, "INTERNAL ERROR"},
      {0, R, on, yes, SEV, 65, yes, no, "INTERNAL ERROR"},
      {8, R, on, no, SIG, 8, no, yes, "O/S ERROR: signal  8"},
      {8, E, off, no, SIG, 8, no, yes, "O/S ERROR: signal  8"},
      {8, R, on, yes, SIG, 8, no, yes, "O/S ERROR: signal  8"},
      {66, R, on, no, STD, 66, yes, no, "Error code  66"},
      {66, E, off, no, STD, 66, yes, no, "Error code  66"},
      {-66, R, on, no, STD, 66, yes, no, "Error code  66"},
      {-66, E, on, no, STD, 66, yes, no, "Error code  66"},
      {1234, R, on, no, STD, 1234, no, yes, "Error code  1234"},
      {1234, R, off, no, STD, 1234, yes, no, "Error code  1234"},
      {1234, E, on, no, STD, 1234, yes, no, "Error code  1234"},
      {1234, R, on, yes, STD, 1234, yes, no, "Error code  1234"},
      {-1234, R, on, no, STD, 1234, no, yes, "Error code  1234"},
      {-1234, R, off, no, STD, 1234, no, no, "Error code  1234"},
      {-1234, E, on, no, STD, 1234, no, no, "Error code  1234"},
      {-1234, R, on, yes, STD, 1234, yes, no, "Error code  1234"},
  };
  for (const DispatchRow& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "code " << row.code << (row.front == R ? " raise" : " exception")
                 << " traceback " << row.traceback << " suppressor " << row.suppressor);
    // The counters start from zero in each row, so the expected counts below are absolute numbers
    // and not differences.
    Exception::reset();
    ERROR_set_traceback(row.traceback);
    ERROR_set_error_suppressor(row.suppressor ? suppress_65_and_1234 : nullptr);
    const std::string before = logText();

    // Both front ends throw, so the second call is reached only when the row asks for
    // ERROR_exception.
    auto ex = caught([&] {
      if (row.front == R) ERROR_raise("dispatch.cpp", 123, row.code, "message %d", 7);
      ERROR_exception("dispatch.cpp", 123, row.code, "message %d", 7);
    });
    ASSERT_NE(nullptr, ex);
    EXPECT_EQ(name(row.cls), std::string(name(classOf(*ex))));
    EXPECT_EQ(row.kept, ex->askCode());
    EXPECT_EQ(row.suppressed, Peek::suppressed(*ex));
    EXPECT_STREQ(row.leader, ex->askLeaderLine());
    EXPECT_STREQ("message 7", ex->askSyslogMessage());
    EXPECT_STREQ("dispatch.cpp", ex->askFileName());
    EXPECT_EQ(123, ex->askLineNumber());

    const std::string written = logText().substr(before.size());
    if (row.logged) {
      EXPECT_TRUE(matches(written, std::string("\\*\\*\\* EXCEPTION: ") + row.leader +
                                       " in line 123 of dispatch\\.cpp at " + kStamp +
                                       "\n\\+\\+\\+ message 7\n" + kFrames))
          << written;
    } else {
      EXPECT_EQ("", written);
    }

    // A quiet ordinary error is acknowledged at once and never counts as unacknowledged.
    const int hard = row.cls == STD ? 0 : 1;
    // The error statistic is the sum of hard errors and unacknowledged ordinary ones. Code 0 gives
    // hard 1 and unacknowledged 0, hence 1; -1234 gives 0 and 1, hence also 1; 66 gives 0 and 0.
    const int unacknowledged = row.cls == STD && !row.suppressed ? 1 : 0;
    EXPECT_EQ(row.cls == STD && row.suppressed, ex->isAcknowledged());
    EXPECT_EQ(row.cls == SEV ? 1 : 0, Severe::askCountRaises());
    EXPECT_EQ(row.cls == SIG ? 1 : 0, Signal::askCountRaises());
    EXPECT_EQ(unacknowledged, Standard::askCountUnAcknowledged());
    EXPECT_EQ(row.cls == SIG ? 1 : 0, ERROR_ask_count_of_signal_errors());
    // The start value -1 can be no count, so an output that is not written shows up as a failure.
    int notes = -1, errors = -1, hard_errors = -1;
    ERROR_ask_statistics(&notes, &errors, &hard_errors);
    EXPECT_EQ(0, notes);
    EXPECT_EQ(hard, hard_errors);
    EXPECT_EQ(hard + unacknowledged, errors);
  }
  // The suppressor survives Exception::reset, so it would silence 65 and 1234 in a later test of
  // the same process.
  ERROR_set_error_suppressor(nullptr);
}

TEST_F(ErrorTest, OtherFrontEnds) {
  // ERROR_severe keeps the code it is given and names it in the leader line, while ERROR_internal
  // below takes no code and yields 65 each time. Both arrive as Severe.
  auto severe = caught([] { ERROR_severe("f.cpp", 1, 580001, "bad %s", "thing"); });
  ASSERT_NE(nullptr, dynamic_cast<Severe*>(severe.get()));
  EXPECT_EQ(580001, severe->askCode());
  EXPECT_STREQ("Severe error  580001", severe->askLeaderLine());
  EXPECT_NE(std::string::npos,
            logText().find("*** EXCEPTION: Severe error  580001 in line 1 of f.cpp"));

  auto internal = caught([] { ERROR_internal("f.cpp", 2, "broken"); });
  ASSERT_NE(nullptr, dynamic_cast<Severe*>(internal.get()));
  EXPECT_EQ(65, internal->askCode());

  // Taken after the two severe errors have written their records, so that the comparison further
  // down covers just the user abort and the escape.
  const std::string before = logText();
  auto abort = caught([] { ERROR_user_abort("f.cpp", 3); });
  ASSERT_NE(nullptr, dynamic_cast<Standard*>(abort.get()));
  EXPECT_EQ(66, abort->askCode());
  EXPECT_STREQ("", abort->askSyslogMessage());
  EXPECT_TRUE(abort->isAcknowledged());

  auto escape = caught([] { ERROR_escape("f.cpp", 4, 77); });
  ASSERT_NE(nullptr, dynamic_cast<Escape*>(escape.get()));
  EXPECT_EQ(77, escape->askCode());
  EXPECT_EQ(ERROR_exception_escape, escape->askType());
  EXPECT_STREQ("ESCAPE: code  77", escape->askLeaderLine());
  EXPECT_STREQ("", escape->askSyslogMessage());
  EXPECT_EQ(before, logText());  // neither writes anything

  // ERROR_vraise wants a va_list that has been started, so a local variadic function makes one
  // from its own arguments: 9 and "nine" through "%d-%s" become "9-nine".
  auto vraised = caught([] {
    struct Local {
      static void call(int code, ...) {
        va_list args;
        va_start(args, code);
        ERROR_vraise("v.cpp", 5, code, "%d-%s", args);
      }
    };
    Local::call(4321, 9, "nine");
  });
  ASSERT_NE(nullptr, vraised);
  EXPECT_EQ(4321, vraised->askCode());
  EXPECT_STREQ("9-nine", vraised->askSyslogMessage());

  // INT_MIN has no positive int; the exception keeps INT_MAX rather than overflowing.
  auto lowest = caught([] { ERROR_raise(ERROR_line, INT_MIN, "lowest"); });
  ASSERT_NE(nullptr, dynamic_cast<Standard*>(lowest.get()));
  EXPECT_EQ(INT_MAX, lowest->askCode());
}

TEST_F(ErrorTest, FixedTexts) {
  auto ex = caught([] { ERROR_exception(ERROR_line, 1234, "m"); });
  ASSERT_NE(nullptr, ex);
  EXPECT_STREQ("Use askUserMessage ( ) or askSyslogMessage ( )", ex->what());
  EXPECT_STREQ("Need to implement Kez::Error::Exception::askUserMessage ( )", ex->askUserMessage());
  // Calling what() through a reference to the standard base shows that the text is an override,
  // which a plain catch of std::exception also gets.
  const std::exception& standard = *ex;
  EXPECT_STREQ("Use askUserMessage ( ) or askSyslogMessage ( )", standard.what());
  auto signal = caught([] { ERROR_raise(ERROR_line, 8, "fpe"); });
  EXPECT_STREQ("O/S ERROR: signal  8", signal->askLeaderLine());
}

TEST_F(ErrorTest, MessageIsCutAt999Characters) {
  // The text needs 5000 characters and a terminator, 5001 bytes, against a buffer of 1000. At
  // level 0 the first 999 characters survive without complaint.
  const std::string text(5000, 'm');
  auto ex = caught([&] { ERROR_exception(ERROR_line, 1234, "%s", text.c_str()); });
  ASSERT_NE(nullptr, ex);
  EXPECT_EQ(std::string(999, 'm'), ex->askSyslogMessage());

  // Checking on: the cut is an assertion failure whose internal error replaces the exception.
  MACH__checking_level = 1;
  EXPECT_EQ(
      "Assertion failed: Formatted string is truncated: 1000 byte buffer provided, 5001 byte "
      "buffer "
      "required\n",
      internalError([&] { ERROR_exception(ERROR_line, 1234, "%s", text.c_str()); }));
  const std::string fits(999, 'm');  // exactly 999 characters are no cut
  // 999 characters and the terminator fill the 1000 bytes exactly, so even with checking on the
  // original exception with code 1234 comes through.
  auto whole = caught([&] { ERROR_exception(ERROR_line, 1234, "%s", fits.c_str()); });
  ASSERT_NE(nullptr, whole);
  EXPECT_EQ(1234, whole->askCode());
  EXPECT_EQ(fits, whole->askSyslogMessage());
}

// ---- raise handlers, suppressor, debug handler

std::vector<int> calls;
// Raise handlers are plain functions and cannot capture, so they report through the global list,
// which a test clears before using it.
void record(int code) { calls.push_back(code); }
// Stores the code negated, so that its entries can be told from those of record. It raises for
// 1234 only; the nested 555 could therefore not start another raise even if the handler saw it.
void raise_inside(int code) {
  calls.push_back(-code);
  if (code == 1234) ERROR_exception(ERROR_line, 555, "from a handler");
}

TEST_F(ErrorTest, RaiseHandlerThatRaisesDoesNotSeeItsOwnRaise) {
  calls.clear();
  // Setting a handler returns the handler just given, not the one before it, because handlers are
  // appended to a list instead of replacing each other.
  EXPECT_EQ(&raise_inside, ERROR_set_raise_handler(raise_inside));
  ERROR_set_raise_handler(record);
  auto nested = caught([] { ERROR_exception(ERROR_line, 1234, "outer"); });
  ASSERT_NE(nullptr, nested);
  EXPECT_EQ(555, nested->askCode());  // the nested exception leaves the outer loop
  // The single entry shows two things: neither handler was run for the nested 555, and record,
  // second in the list, never got to see 1234 because the nested exception left the walk.
  EXPECT_EQ((std::vector<int>{-1234}), calls);

  calls.clear();
  caught([] { ERROR_exception(ERROR_line, 777, "next"); });
  // The walk that was left by a throw must not keep the handlers switched off. For 777 they run
  // again, in the order they were added: -777, then 777.
  EXPECT_EQ((std::vector<int>{-777, 777}), calls);  // both run again
}

TEST_F(ErrorTest, CancellingOneOfTwoAppendedHandlers) {
  calls.clear();
  // The same function may stand in the list twice and is then run twice. One cancel removes one
  // entry, so 42 is recorded once.
  ERROR_set_raise_handler(record);
  ERROR_set_raise_handler(record);
  ERROR_cancel_raise_handler(record);
  caught([] { ERROR_exception(ERROR_line, 42, "x"); });
  EXPECT_EQ((std::vector<int>{42}), calls);

  ERROR_cancel_raise_handler(record);
  calls.clear();
  caught([] { ERROR_exception(ERROR_line, 43, "x"); });
  EXPECT_TRUE(calls.empty());

  // Not in the list: the address is printed with %p (an address does not fit %d on LP64).
  char expected[64];
  // The expected address goes through the same %p conversion as the message, since its printed
  // form depends on the C library.
  std::snprintf(expected, sizeof expected, "Cancelling non existant handler %p",
                reinterpret_cast<void*>(&record));
  EXPECT_EQ(expected, internalError([] { ERROR_cancel_raise_handler(record); }));
}

void cancels_itself(int code) {
  calls.push_back(-code);
  ERROR_cancel_raise_handler(cancels_itself);
}
// Stores twice the negated code, so that -88 cannot be mistaken for the -44 of cancels_itself.
void cancels_the_first(int code) {
  calls.push_back(-2 * code);
  ERROR_cancel_raise_handler(record);
}

// A handler that cancels itself, or one before it, during the walk: the walk goes on with the
// handler that followed it.
TEST_F(ErrorTest, HandlersAfterOneThatCancelsItselfStillSeeTheRaise) {
  calls.clear();
  ERROR_set_raise_handler(cancels_itself);
  ERROR_set_raise_handler(record);
  caught([] { ERROR_exception(ERROR_line, 42, "x"); });
  EXPECT_EQ((std::vector<int>{-42, 42}), calls);
  calls.clear();
  caught([] { ERROR_exception(ERROR_line, 43, "x"); });
  EXPECT_EQ((std::vector<int>{43}), calls);  // gone for the next raise

  // The list is now record, cancels_the_first, cancels_itself. For 44 the first adds 44, the
  // second adds -88 and removes the first, and the third must still add -44 although its place in
  // the list has moved up by one.
  ERROR_set_raise_handler(cancels_the_first);
  ERROR_set_raise_handler(cancels_itself);
  calls.clear();
  caught([] { ERROR_exception(ERROR_line, 44, "x"); });
  EXPECT_EQ((std::vector<int>{44, -88, -44}), calls);
  // Only this handler is left, as the other two were cancelled during the walk.
  ERROR_cancel_raise_handler(cancels_the_first);
}

TEST_F(ErrorTest, ResetEmptiesHandlersAndCountersButKeepsTheRest) {
  calls.clear();
  ERROR_set_raise_handler(record);
  ERROR_set_error_suppressor(suppress_65_and_1234);
  caught([] { ERROR_raise(ERROR_line, 8, "x"); });
  ASSERT_EQ(1, Signal::askCountRaises());
  Exception* last = Exception::askLastException();
  Exception::reset();
  EXPECT_EQ(0, Signal::askCountRaises());
  // The pointer itself is compared: reset must not drop or rebuild the record of the last
  // exception.
  EXPECT_EQ(last, Exception::askLastException());
  calls.clear();
  auto ex = caught([] { ERROR_raise(ERROR_line, 1234, "x"); });
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(Peek::suppressed(*ex));  // the suppressor stayed
  // Setting a suppressor returns the previous one, so this line checks that it was kept and
  // removes it for later tests.
  EXPECT_EQ(suppress_65_and_1234, ERROR_set_error_suppressor(nullptr));
}

struct DebugCall {
  int code;
  void* data;
};
std::vector<DebugCall> debug_calls;
void debug_fn(int code, void* data) { debug_calls.push_back({code, data}); }

TEST_F(ErrorTest, DebugHandlerSeesErrorsButNotEscapes) {
  debug_calls.clear();
  int marker = 0;
  // The handler is a pair of function and data, passed by address and handed back by value. The
  // data pointer must arrive unchanged in each call of the function.
  const ERROR_debug_handler_s handler = {debug_fn, &marker};
  const ERROR_debug_handler_s previous = ERROR_set_debug_handler(&handler);
  EXPECT_EQ(nullptr, previous.fn);
  caught([] { ERROR_exception(ERROR_line, 1234, "x"); });
  caught([] { ERROR_escape(ERROR_line, 5); });
  caught([] { ERROR_internal(ERROR_line, "x"); });
  // Three raises but two calls: 1234 and the internal error with 65 are seen, the escape with code
  // 5 is not.
  ASSERT_EQ(2u, debug_calls.size());
  EXPECT_EQ(1234, debug_calls[0].code);
  EXPECT_EQ(&marker, debug_calls[0].data);
  EXPECT_EQ(65, debug_calls[1].code);
  // A null pointer removes the handler, and the returned pair shows what had been installed.
  const ERROR_debug_handler_s back = ERROR_set_debug_handler(nullptr);
  EXPECT_EQ(&debug_fn, back.fn);
  EXPECT_EQ(&marker, back.data);
}

// ---- acknowledging

TEST_F(ErrorTest, AcknowledgeWritesItsLineOnceAndTwiceIsMisuseOnlyWhenChecking) {
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    MACH__checking_level = level;
    Exception::reset();
    // The negative code keeps the error unsuppressed whether the trace back is on or off. A
    // suppressed one would be acknowledged from the start and leave nothing to test.
    auto ex = caught([] { ERROR_raise("a.cpp", 9, -1234, "x"); });
    ASSERT_EQ(1, Standard::askCountUnAcknowledged());
    const std::string before = logText();
    ex->acknowledge();
    EXPECT_EQ(">>>> Error code  1234 successfully handled and acknowledged\n",
              logText().substr(before.size()));
    EXPECT_TRUE(ex->isAcknowledged());
    EXPECT_EQ(0, Standard::askCountUnAcknowledged());
    if (level == 0) {
      // At level 0 the second call is let through, but the count must stay at 0 and not drop to
      // -1.
      ex->acknowledge();
      EXPECT_EQ(0, Standard::askCountUnAcknowledged());
    } else {
      EXPECT_EQ("Cannot acknowledge Error code  1234 twice.",
                internalError([&] { ex->acknowledge(); }));
    }
  }
  // A quiet error acknowledged a second time is no misuse, even when checking.
  auto quiet = caught([] { ERROR_exception(ERROR_line, 1234, "x"); });
  const std::string before = logText();
  quiet->acknowledge();
  EXPECT_EQ(before, logText());
}

TEST_F(ErrorTest, AcknowledgementDuringTheClauseCountsForTheCaughtCopy) {
  try {
    ERROR_raise(ERROR_line, -1234, "x");
  } catch (Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    // This acknowledges the last failure as the error system keeps it, not the object in hand, so
    // ex still reads as unacknowledged. The end action then brings ex into line, and the count
    // ends at 0.
    ERROR_acknowledge_handled_fn();
    EXPECT_FALSE(ex.isAcknowledged());
    ex.doDefaultEndAction(ERROR_recover_default);
    EXPECT_TRUE(ex.isAcknowledged());
  }
  EXPECT_TRUE(ERROR_is_last_failure_acknowledged());
  EXPECT_EQ(0, Standard::askCountUnAcknowledged());
}

TEST_F(ErrorTest, EscapeAcknowledgementIsOnlyLogged) {
  auto escape = caught([] { ERROR_escape(ERROR_line, 12); });
  escape->acknowledge();
  // The whole log is this one line, so raising the escape has written nothing.
  EXPECT_EQ("ESCAPE: code  12 has been acknowledged - OOOXXXOOO\n", logText());
}

TEST_F(ErrorTest, MisuseMessages) {
  // Leaves behind a last failure that is already acknowledged. The clause is empty because the
  // acknowledging function works on the last failure and needs no exception in flight.
  auto acknowledged = [] {
    try {
      ERROR_raise(ERROR_line, -1234, "x");
    } catch (Exception&) {
    }
    ERROR_acknowledge_handled_fn();
  };
  // The first row has to run before anything is raised in the process, since it needs the state
  // without a last exception.
  const struct {
    const char* what;
    std::function<void()> misuse;
    const char* message;
  } rows[] = {
      {"last error of none", [] { ERROR_ask_last_failure_code(); },
       "Invalid exception pointer for this function."},
      {"severe acknowledged",
       [] { caught([] { ERROR_internal(ERROR_line, "x"); })->acknowledge(); },
       "INTERNAL ERROR cannot be acknowledged."},
      {"signal acknowledged",
       [] { caught([] { ERROR_raise(ERROR_line, 8, "x"); })->acknowledge(); },
       "O/S ERROR: signal  8 cannot be acknowledged."},
      {"last error of an escape",
       [] {
         caught([] { ERROR_escape(ERROR_line, 3); });
         ERROR_is_last_failure_acknowledged();
       },
       "Invalid exception pointer for this function."},
      {"reraise acknowledged",
       [&] {
         acknowledged();
         ERROR_reraise_fn();
       },
       "Cannot reraise an exception that has been acknowledged."},
      {"rethrow acknowledged",
       [&] {
         try {
           ERROR_raise(ERROR_line, -1234, "x");
         } catch (Exception& ex) {
           ERROR_acknowledge_handled_fn();
           ex.doDefaultEndAction(ERROR_recover_rethrow);
         }
       },
       "Cannot reraise an exception that has been acknowledged."},
      {"two callback endings",
       [] {
         // The first pass stores code 1234 for later and the second, with 1235, finds it still
         // pending. At level 0 the second one is stored without an error, so this row leaves a
         // pending exception behind, which is the kind SetUp clears away.
         for (int i = 0; i < 2; ++i) {
           try {
             ERROR_raise(ERROR_line, 1234 + i, "x");
           } catch (Exception& ex) {
             ex.doDefaultEndAction(ERROR_recover_callback);
           }
         }
       },
       "CALLBACK_PROTECT with pending exception unprocessed - possible nested "
       "CALLBACK_PROTECTs?"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    MACH__checking_level = 1;
    EXPECT_EQ(row.message, internalError(row.misuse));
    // At level 0 the acknowledging and re-throwing checks are off.
    MACH__checking_level = 0;
    // The rows with an "Invalid" message are not repeated, because the check behind them is not
    // one of those that level 0 turns off.
    if (std::strstr(row.message, "Invalid") == nullptr) {
      try {
        row.misuse();
      } catch (Severe& ex) {
        ADD_FAILURE() << ex.askSyslogMessage();
      } catch (Exception&) {
      }
    }
  }
}

TEST_F(ErrorTest, SecondCallbackEndingReplacesTheFirstAtLevelZero) {
  // Both endings store their exception, and only the last one is kept: 1002 comes out and 1001 is
  // gone.
  for (int code : {1001, 1002}) {
    try {
      ERROR_exception(ERROR_line, code, "x");
    } catch (Exception& ex) {
      ex.doDefaultEndAction(ERROR_recover_callback);
    }
  }
  ASSERT_TRUE(Exception::hasCallbackException());
  auto thrown = caught([] { Exception::throwCallbackException(); });
  ASSERT_NE(nullptr, thrown);
  EXPECT_EQ(1002, thrown->askCode());
  EXPECT_FALSE(Exception::hasCallbackException());
  // Throwing the stored exception also removes it, so a second call returns normally and caught
  // gives null.
  EXPECT_EQ(nullptr, caught([] { Exception::throwCallbackException(); }));  // nothing pending
}

// ---- the last exception

TEST_F(ErrorTest, LastExceptionQueries) {
  // These first answers hold only when nothing was raised earlier in the process, because the
  // reset in SetUp keeps the last exception.
  EXPECT_FALSE(ERROR_is_last_failure());
  EXPECT_EQ(ERROR_exception_none, ERROR_ask_exception_type_fn());
  ERROR_acknowledge_handled_fn();  // nothing to acknowledge: nothing happens

  caught([] { ERROR_raise("last.cpp", 31, -2345, "the %s", "message"); });
  EXPECT_TRUE(ERROR_is_last_failure());
  EXPECT_FALSE(ERROR_is_last_failure_acknowledged());
  EXPECT_EQ(2345, ERROR_ask_last_failure_code());
  EXPECT_EQ(ERROR_exception_error, ERROR_ask_exception_type_fn());
  char file[ERROR_LAST_ERROR_FILE_SIZE];
  char message[ERROR_LAST_ERROR_MESSAGE_SIZE];
  int line = 0;
  ERROR_ask_last_error(file, &line, message);
  EXPECT_STREQ("last.cpp", file);
  EXPECT_EQ(31, line);
  EXPECT_STREQ("the message", message);

  // Re-raising throws the last failure with its class and code. It is allowed because that failure
  // has not been acknowledged.
  auto again = caught([] { ERROR_reraise_fn(); });
  ASSERT_NE(nullptr, dynamic_cast<Standard*>(again.get()));
  EXPECT_EQ(2345, again->askCode());

  caught([] { ERROR_escape(ERROR_line, 4); });
  // An escape replaces the last exception but is not a failure, so the two queries now answer
  // differently.
  EXPECT_FALSE(ERROR_is_last_failure());
  EXPECT_EQ(ERROR_exception_escape, ERROR_ask_exception_type_fn());
}

TEST_F(ErrorTest, LastErrorCopiesAreBounded) {
  // The name is longer than the file buffer and must be cut to the size less one for the
  // terminator, while the message of 999 characters is kept whole.
  const std::string long_name(5000, 'f');
  caught([&] { ERROR_exception(long_name.c_str(), 8, 1234, "%s", std::string(999, 'm').c_str()); });

  // Exactly the documented sizes on the heap, so that one byte more is an overflow.
  auto file = std::make_unique<char[]>(ERROR_LAST_ERROR_FILE_SIZE);
  auto message = std::make_unique<char[]>(ERROR_LAST_ERROR_MESSAGE_SIZE);
  int line = 0;
  ERROR_ask_last_error(file.get(), &line, message.get());
  EXPECT_EQ(long_name.substr(0, ERROR_LAST_ERROR_FILE_SIZE - 1), file.get());
  EXPECT_EQ(std::string(999, 'm'), message.get());
  EXPECT_EQ(8, line);

  auto small = std::make_unique<char[]>(10);
  auto tiny = std::make_unique<char[]>(4);
  // The sizes include the terminator: 10 bytes hold nine characters and 4 bytes hold three. The
  // null line pointer means that the line number is not wanted.
  ERROR_ask_last_error_sized(small.get(), 10, nullptr, tiny.get(), 4);
  EXPECT_STREQ("fffffffff", small.get());
  EXPECT_STREQ("mmm", tiny.get());
  char untouched[2] = {'u', '\0'};
  // With size 0 not even a terminator may be written, so the buffer keeps its "u". A null buffer
  // is skipped whatever size is given with it.
  ERROR_ask_last_error_sized(untouched, 0, &line, nullptr, 100);
  EXPECT_STREQ("u", untouched);
}

// ---- recovery

enum class End { here, thrown_on, stored, replaced };

const char* name(End e) {
  switch (e) {
    case End::here:
      return "ends here";
    case End::thrown_on:
      return "thrown on";
    case End::stored:
      return "stored";
    default:
      return "replaced";
  }
}

TEST_F(ErrorTest, RecoveryKindTable) {
  const End H = End::here, T = End::thrown_on, S = End::stored, X = End::replaced;
  // Kind 0 ends errors in the clause but throws an escape on. Kind 5 stores all three classes for
  // a callback, and kinds 6 and 7 throw them on. The values 10 and -1 are outside the known kinds
  // and replace the exception by an internal error.
  const struct {
    int kind;
    End escape, standard, severe;
  } rows[] = {
      {0, T, H, H}, {1, H, H, H}, {2, H, H, H}, {3, H, H, H}, {4, H, H, H},  {5, S, S, S},
      {6, T, T, T}, {7, T, T, T}, {8, H, H, H}, {9, H, H, H}, {10, X, X, X}, {-1, X, X, X},
  };
  const std::function<void()> raisers[] = {
      [] { ERROR_escape("r.cpp", 1, 21); },
      [] { ERROR_raise("r.cpp", 1, 1234, "std"); },
      [] { ERROR_severe("r.cpp", 1, 580001, "sev"); },
  };
  const int codes[] = {21, 1234, 580001};
  for (const auto& row : rows) {
    const End expected[] = {row.escape, row.standard, row.severe};
    for (int c = 0; c < 3; ++c) {
      SCOPED_TRACE(::testing::Message() << "kind " << row.kind << " class " << c);
      End got = End::here;
      std::unique_ptr<Exception> out;
      // The inner clause runs the end action under test and the outer one sees whatever that
      // throws. If nothing arrives, got keeps its start value, here.
      try {
        try {
          raisers[c]();
        } catch (Exception& ex) {
          ERROR_CATCH_START(ex, row.kind);
          ex.doDefaultEndAction(row.kind);
        }
      } catch (Exception& ex) {
        out.reset(ex.makeCopy());
        got = ex.askCode() == codes[c] ? End::thrown_on : End::replaced;
      }
      // A stored exception is not thrown, so it has to be asked for. Taking it out also empties
      // the slot, without which the next pass would find this one still pending.
      if (Exception::hasCallbackException()) {
        got = End::stored;
        out.reset(caught([] { Exception::throwCallbackException(); }).release());
      }
      EXPECT_STREQ(name(expected[c]), name(got));
      if (got == End::thrown_on || got == End::stored) {
        ASSERT_NE(nullptr, out);
        // The class must survive being thrown on or stored; an exception sliced to its base would
        // fail both of these checks.
        EXPECT_EQ(c == 0, dynamic_cast<Escape*>(out.get()) != nullptr);
        EXPECT_EQ(c == 1, dynamic_cast<Standard*>(out.get()) != nullptr);
      }
      if (got == End::replaced) {
        EXPECT_EQ("Unrecognized ERROR_recover_type_t " + std::to_string(row.kind) + "\n",
                  out->askSyslogMessage());
      }
    }
  }
}

TEST_F(ErrorTest, KindSixLogsTheMissingProtection) {
  auto out = caught([] {
    try {
      ERROR_exception(ERROR_line, 1234, "x");
    } catch (Exception& ex) {
      ex.doDefaultEndAction(ERROR_recover_event_dispatch);
    }
  });
  ASSERT_NE(nullptr, out);
  // ERROR_exception with 1234 is quiet and writes no record, so the line about the missing
  // protection is the whole log.
  EXPECT_EQ("Throw over event dispatch - missing CALLBACK_PROTECT\n", logText());
}

TEST_F(ErrorTest, UnstoppableCodeIsThrownOnUnlessCaughtWithKindNine) {
  bool read_code = false;
  auto out = caught([&] {
    try {
      ERROR_raise(ERROR_line, 895008, "host");
    } catch (Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_default);
      // Not reached for this code: ERROR_CATCH_START itself throws the exception on before the
      // body of the clause runs, which is why read_code must stay false.
      read_code = true;
      ex.doDefaultEndAction(ERROR_recover_default);
    }
  });
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(895008, out->askCode());
  EXPECT_FALSE(read_code);

  int code = 0;
  try {
    ERROR_raise(ERROR_line, 895008, "host");
  } catch (Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_catch_all);
    code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_catch_all);
  }
  EXPECT_EQ(895008, code);
}

TEST_F(ErrorTest, DeferredRethrowOfKindEight) {
  std::unique_ptr<Exception> copy;
  try {
    ERROR_raise(ERROR_line, 1234, "later");
  } catch (Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_deferred);
    // The copy is taken while the exception is alive and outlives the clause. Kind 8 then ends the
    // clause normally, and throwException later raises the copy with its class, code and text.
    copy.reset(ex.makeCopy());
    ex.doDefaultEndAction(ERROR_recover_deferred);
  }
  ASSERT_NE(nullptr, copy);
  auto out = caught([&] { copy->throwException(); });
  ASSERT_NE(nullptr, dynamic_cast<Standard*>(out.get()));
  EXPECT_EQ(1234, out->askCode());
  EXPECT_STREQ("later", out->askSyslogMessage());
}

TEST_F(ErrorTest, EndActionOutsideACatchClauseThrowsInsteadOfTerminating) {
  auto escape = caught([] { ERROR_escape(ERROR_line, 9); });
  // The escape is a copy and no clause is active. A bare throw statement would call std::terminate
  // in this state, so the end action has to throw the object itself.
  auto out = caught([&] { escape->doDefaultEndAction(ERROR_recover_default); });
  ASSERT_NE(nullptr, dynamic_cast<Escape*>(out.get()));
  EXPECT_EQ(9, out->askCode());
}

TEST_F(ErrorTest, CaughtLine) {
  // Level 0 hides the line for a quiet error but shows it for a loud one, and level 1 shows it for
  // a quiet error as well. Without an open log nothing is written.
  const struct {
    int level;
    bool open_log;
    bool quiet;
    bool written;
  } rows[] = {
      {0, true, false, true},  {0, true, true, false}, {1, true, true, true},
      {1, false, true, false}, {2, true, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.level << row.open_log << row.quiet);
    MACH__checking_level = row.level;
    ERROR__set_log_stream(row.open_log ? log_ : nullptr);
    try {
      if (row.quiet) ERROR_exception("r.cpp", 1, 1234, "x");
      ERROR_raise("r.cpp", 1, 1234, "x");
    } catch (Exception& ex) {
      const std::string before = logText();
      // Called directly, without the macro, so that the file and line in the text are known
      // values.
      ex.doDefaultStartAction("site.cpp", 77, ERROR_recover_default);
      const std::string written = row.open_log ? logText().substr(before.size()) : "";
      EXPECT_EQ(row.written
                    ? ">>>> Error code  1234 caught in file \"site.cpp\" at line number 77\n"
                    : "",
                written);
      ex.doDefaultEndAction(ERROR_recover_default);
    }
    // Asking for the stream shows that writing the caught line, or leaving it out, has not opened
    // standard error as the log.
    EXPECT_EQ(row.open_log ? log_ : nullptr, ERROR_ask_system_log_stream());
  }
  ERROR__set_log_stream(log_);
}

// ---- process-wide handlers

TEST_F(ErrorTest, InstallAndRestoreHandlers) {
  // The handlers found now are the ones that restoring must bring back, whatever the test program
  // has installed.
  const std::terminate_handler terminate_before = std::get_terminate();
  const std::new_handler new_before = std::get_new_handler();
  ERROR__install_handlers();
  ERROR__install_handlers();  // twice must not lose the handlers found first
  EXPECT_EQ(&ERROR__terminate_handler, std::get_terminate());
  EXPECT_EQ(&ERROR__new_handler, std::get_new_handler());

  auto out = caught([] { std::get_new_handler()(); });
  ASSERT_NE(nullptr, dynamic_cast<Standard*>(out.get()));
  EXPECT_EQ(903, out->askCode());
  EXPECT_STREQ("Out of memory for plain C++ new", out->askSyslogMessage());

  ERROR__restore_handlers();
  EXPECT_EQ(terminate_before, std::get_terminate());
  EXPECT_EQ(new_before, std::get_new_handler());
}

// Raising allocates; an allocation failure inside the handler's own raise must not recurse.
void fail_again(int code) {
  // Runs as a raise handler during the raise of 903 and calls the new handler again, as a failed
  // allocation at that point would.
  if (code == 903) ERROR__new_handler();
}

TEST_F(ErrorTest, NewHandlerDoesNotRecurse) {
  ERROR_set_raise_handler(fail_again);
  // The inner call throws std::bad_alloc instead of raising a second time, and that exception
  // replaces the outer raise. The call after the cancel shows that the guard is released although
  // it was left by a throw.
  EXPECT_THROW(ERROR__new_handler(), std::bad_alloc);
  ERROR_cancel_raise_handler(fail_again);
  auto out = caught([] { ERROR__new_handler(); });  // and works again afterwards
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(903, out->askCode());
}

using ErrorDeathTest = ErrorTest;

TEST_F(ErrorDeathTest, UncaughtExceptionReportsAndCollapses) {
  // The raw strings hold real line ends, so their layout is part of the pattern and must not be
  // indented.
  const std::string expected = std::string(R"(Failed to handle error condition correctly - exiting
interrupted here
====================================================
\*\*\* COLLAPSE:: in line [0-9]+ of .*error\.cpp at .*
\+\+\+ Terminating due to uncaught exception
)") + kFrames + R"(====================
Fatal error detected
====================
)";
  // The exception cannot leave the noexcept lambda, so the runtime calls the terminate handler
  // installed just before. All this happens in a child process and leaves the stream and handlers
  // of the parent alone.
  EXPECT_EXIT(
      {
        ERROR__set_log_stream(stderr);
        ERROR__install_handlers();
        []() noexcept { ERROR_raise(ERROR_line, 2, "interrupted here"); }();
      },
      ::testing::ExitedWithCode(1),
      "====================================================\n" + expected);
}

TEST_F(ErrorDeathTest, ReraiseWithoutAnyExceptionCollapses) {
  // Needs a process in which nothing was raised, because any earlier exception would be thrown
  // again instead of ending the child.
  EXPECT_EXIT(
      {
        ERROR__set_log_stream(stderr);
        ERROR_reraise_fn();
      },
      ::testing::ExitedWithCode(1),
      std::string(R"(\+\+\+ ERROR_reraise\(\) on exception that was never thrown
)") + kFrames +
          R"(====================
Fatal error detected
)");
}

// ---- the log as raising uses it

TEST_F(ErrorTest, LogFallsBackToStandardError) {
  ERROR__set_log_stream(nullptr);
  ::testing::internal::CaptureStderr();
  // The result counts the six characters of the text itself, not the notice that goes out before
  // it.
  EXPECT_EQ(6, ERROR_lprintf("hello\n"));
  EXPECT_EQ("*** ERROR system never initialised, sending output to stderr ***\nhello\n",
            ::testing::internal::GetCapturedStderr());
  // The fallback stays in place: standard error is now the log stream until another one is set.
  EXPECT_EQ(stderr, ERROR_ask_system_log_stream());
  ERROR__set_log_stream(log_);
}

TEST_F(ErrorTest, TraceBackBeforeTheLogWarnsOnce) {
  ERROR__set_log_stream(nullptr);
  ::testing::internal::CaptureStderr();
  // The trace back has a notice of its own. Two calls print it once, and the pattern takes the
  // frame lines of both trace backs as one run.
  ERROR__trace_back_into_log();
  ERROR__trace_back_into_log();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(matches(err,
                      "\\*\\*\\* ERROR system log never initialised, sending output to stderr "
                      "\\*\\*\\*\n" +
                          kFrames))
      << err;
  ERROR__set_log_stream(log_);
}

TEST_F(ErrorTest, TimestampAndTracebackFlag) {
  EXPECT_TRUE(matches(ERROR_timestamp(), kStamp)) << ERROR_timestamp();
  EXPECT_LT(std::strlen(ERROR_timestamp()), 64u);
  EXPECT_TRUE(ERROR_ask_traceback());
  ERROR_set_traceback(false);
  EXPECT_FALSE(ERROR_ask_traceback());
}

// Stamps are kept for the rest of their second, but never across a change of the zone.
TEST_F(ErrorTest, TimestampFollowsTheZoneWithinOneSecond) {
  const char* old = std::getenv("TZ");
  // Copied into a string, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string saved = old != nullptr ? old : "";
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t before = std::time(nullptr);
    // In the POSIX form of TZ the letters are the zone name and the number is the offset, so AAA3
    // and BBB-4 differ in both. Each stamp must end with the name in force when it was made.
    setenv("TZ", "AAA3", 1);
    const std::string first = ERROR_timestamp();
    setenv("TZ", "BBB-4", 1);
    const std::string second = ERROR_timestamp();
    unsetenv("TZ");
    const std::string third = ERROR_timestamp();
    setenv("TZ", "AAA3", 1);
    const std::string again = ERROR_timestamp();
    if (std::time(nullptr) != before) continue;  // a second boundary fell between: again
    EXPECT_TRUE(first.ends_with("AAA")) << first;
    EXPECT_TRUE(second.ends_with("BBB")) << second;
    EXPECT_FALSE(third.ends_with("AAA") || third.ends_with("BBB")) << third;
    // Within the same second and with the zone back to the first one, the stamp must be the same
    // again, even though two other zones were used in between.
    EXPECT_EQ(first, again);
    break;
  }
  if (old != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Makes the C library take up the restored TZ at once, for later tests that share the process.
  tzset();
}

TEST_F(ErrorTest, AssertionFailedOnlyWhenChecking) {
  ERROR_assertion_failed("as.cpp", 5, "x > %d", 3);  // level 0: nothing
  EXPECT_EQ("", logText());
  MACH__checking_level = 1;
  auto ex = caught([] { ERROR_assertion_failed("as.cpp", 5, "x > %d", 3); });
  ASSERT_NE(nullptr, dynamic_cast<Severe*>(ex.get()));
  EXPECT_STREQ("Assertion failed: x > 3", ex->askSyslogMessage());
  EXPECT_STREQ("as.cpp", ex->askFileName());
  EXPECT_EQ(5, ex->askLineNumber());
}

TEST_F(ErrorDeathTest, CollapseWritesItsRecordAndExits) {
  // The pattern is anchored at both ends, so nothing else may appear on standard error. The
  // message brings its own line end, and the frames must follow it without an empty line.
  EXPECT_EXIT(
      {
        ERROR__set_log_stream(stderr);
        ERROR_collapse("c.cpp", 12, "gone %d\n", 4);
      },
      ::testing::ExitedWithCode(1),
      std::string(R"(^\*\*\* COLLAPSE:: in line 12 of c\.cpp at )") + R"(.*
\+\+\+ gone 4
)" + kFrames +
          R"(====================
Fatal error detected
====================
$)");
}

// ---- main thread

TEST(CpuThread, MainThreadIsRecordedOnce) {
  // False here because no thread has been recorded yet, so the test needs a process in which
  // CPUTHREAD_init_module has not run.
  EXPECT_FALSE(CPUTHREAD_is_main_thread());
  CPUTHREAD_init_module();
  EXPECT_TRUE(CPUTHREAD_is_main_thread());
  // Starts as true so that the check fails if the other thread never stores its answer. The join
  // makes reading it afterwards free of a race.
  bool other = true;
  std::thread([&] {
    CPUTHREAD_init_module();  // already recorded: no change
    other = CPUTHREAD_is_main_thread();
  }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(CPUTHREAD_is_main_thread());
}

// Recovery points: failures returning to the innermost point, nesting, cancelling, and raises
// outside any point. At checking level 1 a second acknowledgement would be an internal error.
class RecoveryPoint : public ErrorTest {
 protected:
  void SetUp() override {
    ErrorTest::SetUp();
    // Must come after the base SetUp, which sets the level to 0. The inherited TearDown puts it
    // back.
    MACH__checking_level = 1;
  }

  // Hard errors plus unacknowledged ordinary ones. Null is passed for the two counts that are not
  // wanted.
  static int errors() {
    int n = 0;
    ERROR_ask_statistics(nullptr, &n, nullptr);
    return n;
  }

  // The code of the exception f raises, or 0.
  template <class F>
  static int thrown(F f) {
    try {
      f();
    } catch (Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_quiet);
      const int code = ex.askCode();
      ex.doDefaultEndAction(ERROR_recover_quiet);
      return code;
    }
    // 0 is free to mean that nothing was raised, because a raise with code 0 arrives as 65.
    return 0;
  }
};

// Protected work: data points at the code to raise; 0 returns.
void raise_code(void* data) {
  // The work gets only a pointer, so the int must live in the caller until ERROR_run_protected has
  // returned.
  const int code = *static_cast<int*>(data);
  if (code != 0) ERROR_raise(ERROR_line, code, "work failed with %d", code);
}

TEST_F(RecoveryPoint, AFailureReturnsWithItsCodeAndIsAcknowledged) {
  ERROR_handler_s point;
  ERROR_set_handler(&point);
  EXPECT_EQ(ERROR__default_handler, point.handler);
  int code = 0;
  EXPECT_TRUE(ERROR_run_protected(raise_code, &code));
  EXPECT_EQ(0, ERROR_ask_failure_code(&point));

  const int before = errors();
  code = 4711;
  // The exception does not reach the test: the protected run catches it, keeps its code in the
  // innermost point and answers false.
  EXPECT_FALSE(ERROR_run_protected(raise_code, &code));
  EXPECT_EQ(4711, ERROR_ask_failure_code(&point));
  EXPECT_FALSE(point.acknowledged);
  EXPECT_EQ(before + 1, errors());  // unacknowledged until the point ends it
  // The failure is ended here, not when the protected run returns, so this is where the count goes
  // back to its earlier value.
  ERROR_acknowledge_handled(&point);
  EXPECT_TRUE(point.acknowledged);
  EXPECT_EQ(before, errors());
  ERROR_acknowledge_handled(&point);  // nothing waits any more: no second acknowledgement
  ERROR_cancel_handler(&point);
  // Cancelling unlinks the point but keeps its code, so the result can still be read afterwards.
  EXPECT_EQ(4711, ERROR_ask_failure_code(&point));

  // The log must show the failure in all three stages: raised, caught by the point and
  // acknowledged.
  const std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("work failed with 4711")) << log;
  EXPECT_NE(std::string::npos, log.find("caught in file")) << log;
  EXPECT_NE(std::string::npos, log.find("successfully handled and acknowledged")) << log;
  // With no point left, a raise is an ordinary exception again.
  EXPECT_EQ(4711, thrown([&] { raise_code(&code); }));
}

// Carries data in both directions: outer and code go to nested_work, and inner_code_seen comes
// back. Its start value -1 shows when the work never got past its inner protected run.
struct Nested {
  ERROR_handler_s* outer;
  int code;
  int inner_code_seen = -1;
};

// Sets a point of its own, protects a raise under it, then raises again after leaving the inner
// point set: the second failure must return to the caller's point, past the abandoned one.
void nested_work(void* data) {
  Nested* n = static_cast<Nested*>(data);
  ERROR_handler_s inner;
  ERROR_set_handler(&inner);
  EXPECT_FALSE(ERROR_run_protected(raise_code, &n->code));
  n->inner_code_seen = ERROR_ask_failure_code(&inner);
  EXPECT_EQ(0, ERROR_ask_failure_code(n->outer));
  ERROR_acknowledge_handled(&inner);
  // With n->code 21 this raises 22. The throw unwinds this frame while inner is still the
  // innermost point, so the outer protected run has to drop that link before it stores the code,
  // or it would refer to a dead stack frame.
  ERROR_raise(ERROR_line, n->code + 1, "after the inner point");
}

TEST_F(RecoveryPoint, NestedPointsTakeTheInnermost) {
  ERROR_handler_s outer;
  ERROR_handler_s middle;
  ERROR_set_handler(&outer);
  ERROR_set_handler(&middle);
  int code = 11;
  EXPECT_FALSE(ERROR_run_protected(raise_code, &code));
  EXPECT_EQ(11, ERROR_ask_failure_code(&middle));
  EXPECT_EQ(0, ERROR_ask_failure_code(&outer));
  ERROR_acknowledge_handled(&middle);
  // Points are cancelled from the inside out; cancelling outer first would be an internal error.
  ERROR_cancel_handler(&middle);

  Nested n{&outer, 21};
  EXPECT_FALSE(ERROR_run_protected(nested_work, &n));
  EXPECT_EQ(21, n.inner_code_seen);
  // The outer point holds 22 and not 21, since the first failure was taken and acknowledged by the
  // inner point.
  EXPECT_EQ(22, ERROR_ask_failure_code(&outer));
  ERROR_acknowledge_handled(&outer);
  // The inner point went with its frame; the outer one is the innermost again.
  ERROR_cancel_handler(&outer);
  EXPECT_EQ(0, Kez::Error::Standard::askCountUnAcknowledged());
}

TEST_F(RecoveryPoint, CancelWithoutAFailureLeavesNothingBehind) {
  const int before = errors();
  ERROR_handler_s point;
  ERROR_set_handler(&point);
  int code = 0;
  EXPECT_TRUE(ERROR_run_protected(raise_code, &code));
  ERROR_cancel_handler(&point);
  EXPECT_EQ(0, ERROR_ask_failure_code(&point));
  // A cancelled record keeps no link to an enclosing point, so it can be set again later as if it
  // were new.
  EXPECT_EQ(nullptr, point.outer);
  EXPECT_EQ(before, errors());
  EXPECT_EQ("", logText());
  // Nothing is set: protected work has no point to return to.
  EXPECT_EQ(ERROR_code_internal, thrown([&] { ERROR_run_protected(raise_code, &code); }));
  // The same record can be set again.
  ERROR_set_handler(&point);
  ERROR_cancel_handler(&point);
}

TEST_F(RecoveryPoint, ARaiseOutsideProtectedWorkIsAnOrdinaryException) {
  int code = 303;
  EXPECT_EQ(303, thrown([&] { raise_code(&code); }));
  ERROR_handler_s point;
  ERROR_set_handler(&point);
  // A point that is set catches nothing by itself; only ERROR_run_protected turns an exception
  // into a code. The raise therefore arrives as usual and the point still reads 0.
  EXPECT_EQ(303, thrown([&] { raise_code(&code); }));
  EXPECT_EQ(0, ERROR_ask_failure_code(&point));
  ERROR_cancel_handler(&point);
}

void escape_work(void*) { ERROR_escape(ERROR_line, ERROR_code_interrupt); }
// The record comes from the caller and not from this frame, so it is still valid storage after the
// throw has unwound the function.
void foreign_work(void* data) {
  ERROR_handler_s* inner = static_cast<ERROR_handler_s*>(data);
  ERROR_set_handler(inner);
  throw std::runtime_error("not ours");
}

TEST_F(RecoveryPoint, EscapesAndForeignExceptions) {
  ERROR_handler_s point;
  ERROR_set_handler(&point);
  // An escape returns to the point too, and acknowledging it throws it on as the default end
  // action does.
  EXPECT_FALSE(ERROR_run_protected(escape_work, nullptr));
  EXPECT_EQ(ERROR_code_interrupt, ERROR_ask_failure_code(&point));
  bool escaped = false;
  try {
    ERROR_acknowledge_handled(&point);
  } catch (Escape& ex) {
    escaped = ex.askCode() == ERROR_code_interrupt;
  }
  // The point stays set although acknowledging left by a throw, which lets the next protected run
  // use it.
  EXPECT_TRUE(escaped);

  // A foreign exception passes on; the point the work set is abandoned with it.
  ERROR_handler_s inner;
  EXPECT_THROW(ERROR_run_protected(foreign_work, &inner), std::runtime_error);
  // This raises an internal error unless point is the innermost, so it also proves that inner was
  // unlinked on the way out.
  ERROR_cancel_handler(&point);  // the innermost again
}

void leave_point_set(void* data) { ERROR_set_handler(static_cast<ERROR_handler_s*>(data)); }

TEST_F(RecoveryPoint, MisuseIsAnInternalError) {
  ERROR_handler_s a;
  ERROR_handler_s b;
  EXPECT_EQ(ERROR_code_internal, thrown([] { ERROR_set_handler(nullptr); }));
  ERROR_set_handler(&a);
  // A point cannot be set twice, since it would then have to enclose itself. The refused calls
  // change nothing: the two plain cancels near the end still find b and then a as the innermost.
  EXPECT_EQ(ERROR_code_internal, thrown([&] { ERROR_set_handler(&a); }));
  ERROR_set_handler(&b);
  EXPECT_EQ(ERROR_code_internal, thrown([&] { ERROR_cancel_handler(&a); }));
  // The missing work function is refused although a point is set, so the error does not come from
  // the lack of a point.
  EXPECT_EQ(ERROR_code_internal, thrown([&] { ERROR_run_protected(nullptr, nullptr); }));
  // A point the work leaves set goes with the work's frames.
  ERROR_handler_s left;
  // The work returns normally, so the result is true even though its point was never cancelled.
  // The cancel of b after it works only because left was dropped.
  EXPECT_TRUE(ERROR_run_protected(leave_point_set, &left));
  ERROR_cancel_handler(&b);
  ERROR_cancel_handler(&a);
  EXPECT_EQ(ERROR_code_internal, thrown([] { ERROR_cancel_handler(nullptr); }));
}

TEST_F(RecoveryPoint, AStorageManagerRestartBetweenUsesLeavesNothingStale) {
  // The codes differ between the passes, 500 and then 501, so a code left over from the first pass
  // would show up in the second.
  for (int run = 0; run < 2; ++run) {
    SM_init_module();
    ERROR_handler_s point;
    ERROR_set_handler(&point);
    int code = 500 + run;
    EXPECT_FALSE(ERROR_run_protected(raise_code, &code));
    EXPECT_EQ(500 + run, ERROR_ask_failure_code(&point));
    // A failure left waiting when the manager stops is still the point's to end.
    SM_exit_module();
    // The waiting exception must not depend on memory that ended with the storage manager, as it
    // is still read and acknowledged here.
    ERROR_acknowledge_handled(&point);
    ERROR_cancel_handler(&point);
  }
  EXPECT_EQ(0, Kez::Error::Standard::askCountUnAcknowledged());
}

}  // namespace
