/*
 * Exercises the named callback reasons through their exported functions alone, from the registered
 * error table to lists that change while they are being called. Registered functions write to one
 * shared log, so a test checks who was called, and in what order, by comparing that log with an
 * expected list. The fixture starts and stops the module around each test, which makes reason
 * numbers begin at 1 again; many expected strings depend on those numbers. Misuse is wrapped in
 * raised(), which turns the error into a code and message to compare. The later tests attach
 * actions to registrations, so that a list is altered from inside its own call.
 */
#include "kelp/callback/callback.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "testkit/kelp_test.h"

namespace {

using Kez::Error::Exception;

using testkit::Raised;
using testkit::raised;

// Shared by record and acting. SetUp empties it, and a test that calls a list twice clears it in
// between to see the second call alone.
std::vector<std::string> calls;

// User data for record, which reads it without a null check. Registrations of record with null
// data are therefore made only where the list is never run with them.
struct Tag {
  const char* name;
};

// Records "<name>:<reason>:<call data>".
void record(int reason, const void* call_data, void* user_data) {
  // With Tag "A", reason 2 and "data" this logs "A:2:data"; null call data is logged as "-", as in
  // "A:1:-".
  calls.push_back(std::string(static_cast<Tag*>(user_data)->name) + ":" + std::to_string(reason) +
                  ":" + (call_data != nullptr ? static_cast<const char*>(call_data) : "-"));
}

class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Level 0 keeps the assertions in the callback functions off; a test that needs them raises
    // the level itself, and TearDown puts it back even after a failed check.
    MACH__checking_level = 0;
    ERROR_set_traceback(false);  // misuse is expected here; keep it out of the log
    calls.clear();
    CALLBACK_init();
  }
  void TearDown() override {
    // Drops the reasons a test has added. Without this the next test's first reason would not get
    // number 1, and its names could already be in use.
    CALLBACK_exit();
    MACH__checking_level = 0;
  }
};

TEST_F(CallbackTest, ErrorTableIsRegisteredFromInitToExit) {
  // Ordered by code: the text at index i belongs to 750000 + i, so a new code needs its text at
  // the matching place.
  const char* const texts[] = {
      "Reason name too long",
      "Null or empty Reason name supplied",
      "Reason name already in use",
      "Reason number is invalid",
      "Reason has been removed",
      "Null function pointer supplied",
      "Invalid registration pointer for reason",
      "Invalid or Corrupt Function pointer",
      "Reason not yet available",
  };
  CALLBACK_init();  // once only: the exit below must leave no range behind
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(750000 + i);
    ASSERT_NE(nullptr, ERROR_decode(750000 + i));
    EXPECT_STREQ(texts[i], ERROR_decode(750000 + i));
  }
  // Inside the registered range of 5000 codes but without a row in the table, so there is no text.
  // The range ends at 750000 + 5000 - 1 = 754999, which still has the base 750000.
  EXPECT_EQ(nullptr, ERROR_decode(750009));
  EXPECT_EQ(750000, ERROR_ask_base(754999));
  CALLBACK_exit();
  EXPECT_EQ(nullptr, ERROR_decode(750000));
  EXPECT_EQ(0, ERROR_ask_base(750000));
  CALLBACK_init();
}

TEST_F(CallbackTest, MisuseRaisesItsCodeAndMessageAndChangesNothing) {
  // The two reasons get numbers 1 and 2. The removed one still counts, which is why the
  // out-of-range messages below end in 2 and why the reason added at the end gets 3.
  const int a = CALLBACK_add_reason("A");
  const int removed = CALLBACK_add_reason("removed");
  CALLBACK_registered_fn_s* of_removed = CALLBACK_add_function(removed, record, nullptr);
  CALLBACK_remove_reason(removed);  // frees of_removed: its address is all that is left
  // These three are built on the stack and linked into no list. Removal compares addresses only,
  // so their contents, even the reason number 99, play no part in the refusal.
  CALLBACK_registered_fn_s out_of_range = {record, nullptr, nullptr, 99};
  CALLBACK_registered_fn_s not_listed = {record, nullptr, nullptr, a};
  CALLBACK_registered_fn_s on_removed = {record, nullptr, nullptr, removed};
  // One character more than CALLBACK_MAX_NAME, the shortest name that is refused for its length.
  const std::string name32(32, 'n');
  char buffer[CALLBACK_MAX_NAME + 1];

  const struct {
    const char* what;
    std::function<void()> call;
    int code;
    std::string message;
  } rows[] = {
      {"null name", [] { CALLBACK_add_reason(nullptr); }, 750001, "Invalid empty name"},
      {"empty name", [] { CALLBACK_add_reason(""); }, 750001, "Invalid empty name"},
      {"32 characters", [&] { CALLBACK_add_reason(name32.c_str()); }, 750000,
       "Name supplied '" + name32 + "'"},
      {"name in use", [] { CALLBACK_add_reason("A"); }, 750002,
       "CALLBACK reason 'A' is already used"},
      {"reason 0", [] { CALLBACK_call_list(0, nullptr); }, 750003,
       "Reason number 0 not > 0 and less than 2"},
      {"reason 3", [] { CALLBACK_add_function(3, record, nullptr); }, 750003,
       "Reason number 3 not > 0 and less than 2"},
      {"negative", [] { CALLBACK_remove_reason(-1); }, 750003,
       "Reason number -1 not > 0 and less than 2"},
      {"name of 0", [&] { CALLBACK_ask_reason_name(0, buffer); }, 750003,
       "Reason number 0 not > 0 and less than 2"},
      {"removed call", [&] { CALLBACK_call_list(removed, nullptr); }, 750004,
       "Reason number 2 has been removed"},
      {"removed add", [&] { CALLBACK_add_function(removed, record, nullptr); }, 750004,
       "Reason number 2 has been removed"},
      {"removed twice", [&] { CALLBACK_remove_reason(removed); }, 750004,
       "Reason number 2 has been removed"},
      {"null function", [&] { CALLBACK_add_function(a, nullptr, nullptr); }, 750005,
       "No function pointer supplied"},
      // A registration that is in no list is refused by its address alone: it may be freed.
      {"registration out of range", [&] { CALLBACK_remove_function(&out_of_range); }, 750006,
       "Attempt to remove a callback function that does not exist"},
      {"registration not listed", [&] { CALLBACK_remove_function(&not_listed); }, 750006,
       "Attempt to remove a callback function that does not exist"},
      {"registration of removed", [&] { CALLBACK_remove_function(&on_removed); }, 750006,
       "Attempt to remove a callback function that does not exist"},
      {"freed with its reason", [&] { CALLBACK_remove_function(of_removed); }, 750006,
       "Attempt to remove a callback function that does not exist"},
      {"ask null name", [] { CALLBACK_ask_reason_number(nullptr); }, 750001, "Invalid empty name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Raised r = raised(row.call);
    EXPECT_EQ(row.code, r.code);
    EXPECT_EQ(row.message, r.message);
  }
  // Nothing was added by the failed calls.
  EXPECT_EQ(3, CALLBACK_add_reason("next"));
  // The list of a must still be empty. Had a refused call linked record with its null user data,
  // this call would run it.
  CALLBACK_call_list(a, nullptr);
  EXPECT_TRUE(calls.empty());
}

TEST_F(CallbackTest, NameOf31CharactersIsAcceptedAndAskedBack) {
  // Fills the 32-byte name field exactly: 31 characters and the terminator.
  const std::string name31(31, 'x');
  const int n = CALLBACK_add_reason(name31.c_str());
  EXPECT_EQ(1, n);
  EXPECT_EQ(n, CALLBACK_ask_reason_number(name31.c_str()));
  char buffer[CALLBACK_MAX_NAME + 1];
  EXPECT_EQ(buffer, CALLBACK_ask_reason_name(n, buffer));
  EXPECT_EQ(name31, buffer);
  EXPECT_EQ(0, CALLBACK_ask_reason_number("unknown"));
}

TEST_F(CallbackTest, VeryLongNameStillRaisesTheNameError) {
  const std::string long_name(5000, 'y');
  // The message quotes 900 of the 5000 characters, so it fits and the code stays that of the name
  // error.
  MACH__checking_level = 1;  // where a cut message would turn into an assertion failure
  const Raised r = raised([&] { CALLBACK_add_reason(long_name.c_str()); });
  EXPECT_EQ(750000, r.code);
  EXPECT_EQ("Name supplied '" + std::string(900, 'y') + "'", r.message);
}

TEST_F(CallbackTest, TableGrowsAndNumbersFollowOnFromOne) {
  // Index 0 is unused and room grows by 16, so the table is reallocated at the 1st, 16th and 32nd
  // reason. Forty additions thus cover two growths that must copy existing entries.
  for (int i = 1; i <= 40; ++i) {
    EXPECT_EQ(i, CALLBACK_add_reason(("reason " + std::to_string(i)).c_str()));
  }
  char buffer[CALLBACK_MAX_NAME + 1];
  EXPECT_STREQ("reason 17", CALLBACK_ask_reason_name(17, buffer));
  EXPECT_EQ(40, CALLBACK_ask_reason_number("reason 40"));
  CALLBACK_exit();
  CALLBACK_init();
  EXPECT_EQ(0, CALLBACK_ask_reason_number("reason 40"));
  EXPECT_EQ(1, CALLBACK_add_reason("again"));
}

TEST_F(CallbackTest, CalledOldestFirstWithReasonCallDataAndUserData) {
  Tag a{"A"}, b{"B"}, c{"C"};
  // Takes number 1, so that "event" is 2 and the reason passed to the functions is seen to be the
  // one called.
  CALLBACK_add_reason("other");
  const int n = CALLBACK_add_reason("event");
  CALLBACK_add_function(n, record, &a);
  CALLBACK_add_function(n, record, &b);
  CALLBACK_add_function(n, record, &c);
  CALLBACK_call_list(n, "data");
  EXPECT_EQ((std::vector<std::string>{"A:2:data", "B:2:data", "C:2:data"}), calls);
  calls.clear();
  CALLBACK_call_list(1, nullptr);  // another reason's list is empty
  EXPECT_TRUE(calls.empty());
}

TEST_F(CallbackTest, RemovedReasonIsFoundByNameAndComesBackEmpty) {
  Tag a{"A"};
  const int n = CALLBACK_add_reason("X");
  CALLBACK_add_function(n, record, &a);
  CALLBACK_remove_reason(n);
  EXPECT_EQ(n, CALLBACK_ask_reason_number("X"));
  EXPECT_EQ(750004, raised([n] { CALLBACK_call_list(n, nullptr); }).code);
  EXPECT_EQ(n, CALLBACK_add_reason("X"));
  CALLBACK_call_list(n, nullptr);
  EXPECT_TRUE(calls.empty());
}

TEST_F(CallbackTest, RemovingByFunctionAndDataTakesTheNewestMatch) {
  Tag a{"A"}, b{"B"}, c{"C"};
  const int n = CALLBACK_add_reason("X");
  // The two registrations are equal in function and data and log the same text, so the log cannot
  // show which one was removed. Only the handle of the older one, removed successfully further
  // down, proves that the newer went first.
  CALLBACK_registered_fn_s* older = CALLBACK_add_function(n, record, &a);
  CALLBACK_registered_fn_s* newer = CALLBACK_add_function(n, record, &a);
  CALLBACK_add_function(n, record, &b);
  CALLBACK_remove_function_udata(n, record, &c);  // not registered: nothing
  CALLBACK_remove_function_udata(n, record, &a);
  CALLBACK_call_list(n, nullptr);
  EXPECT_EQ((std::vector<std::string>{"A:1:-", "B:1:-"}), calls);
  // The one left is the older registration.
  EXPECT_EQ(0, raised([older] { CALLBACK_remove_function(older); }).code);
  (void)newer;  // freed: only its address is left, which must not be used
  CALLBACK_remove_function(nullptr);
}

TEST_F(CallbackTest, NullFunctionForRemovalIsAnAssertionWhenChecking) {
  const int n = CALLBACK_add_reason("X");
  CALLBACK_remove_function_udata(n, nullptr, nullptr);  // level 0: nothing
  MACH__checking_level = 1;
  const Raised r = raised([n] { CALLBACK_remove_function_udata(n, nullptr, nullptr); });
  EXPECT_EQ(65, r.code);
  EXPECT_EQ("Assertion failed: function != NULL", r.message);
}

/* ---- changing the list while it is called ---- */

struct Action {
  // User data for acting. The registration holds only a pointer to it, so the Action has to
  // outlive every call of the list.
  const char* name;
  std::function<void()> act;
};

void acting(int, const void*, void* user_data) {
  auto* action = static_cast<Action*>(user_data);
  // Logged before the action runs, so a function that raises still appears in the log.
  calls.push_back(action->name);
  if (action->act) action->act();
}

TEST_F(CallbackTest, FunctionRemovingItselfOrALaterOneDuringTheCall) {
  const int n = CALLBACK_add_reason("X");
  // The actions capture these by reference, because the handles exist only after the actions have
  // been registered.
  CALLBACK_registered_fn_s* self = nullptr;
  CALLBACK_registered_fn_s* later = nullptr;
  Action a{"A", nullptr};
  Action b{"B", [&] { CALLBACK_remove_function(self); }};
  Action c{"C", [&] {
             CALLBACK_remove_function(later);  // once: NULL does nothing
             // The list is called a second time and C runs again. Passing the old handle then
             // would raise 750006 instead of doing nothing.
             later = nullptr;
           }};
  Action d{"D", nullptr};
  Action e{"E", nullptr};
  CALLBACK_add_function(n, acting, &a);
  self = CALLBACK_add_function(n, acting, &b);
  CALLBACK_add_function(n, acting, &c);
  later = CALLBACK_add_function(n, acting, &d);
  CALLBACK_add_function(n, acting, &e);
  CALLBACK_call_list(n, nullptr);
  // B is already running when it removes itself, so it is logged. D is still in the snapshot when
  // C removes it, but its function has been cleared and it is passed over.
  EXPECT_EQ((std::vector<std::string>{"A", "B", "C", "E"}), calls);
  calls.clear();
  CALLBACK_call_list(n, nullptr);
  EXPECT_EQ((std::vector<std::string>{"A", "C", "E"}), calls);
}

TEST_F(CallbackTest, RegistrationAddedDuringTheCallWaitsForTheNextCall) {
  const int n = CALLBACK_add_reason("X");
  Action added{"added", nullptr};
  bool once = true;
  Action a{"A", [&] {
             // The flag limits this to one addition; otherwise the second call would register
             // "added" again.
             if (once) CALLBACK_add_function(n, acting, &added);
             once = false;
           }};
  CALLBACK_add_function(n, acting, &a);
  CALLBACK_call_list(n, nullptr);
  EXPECT_EQ((std::vector<std::string>{"A"}), calls);
  calls.clear();
  CALLBACK_call_list(n, nullptr);
  EXPECT_EQ((std::vector<std::string>{"A", "added"}), calls);
}

TEST_F(CallbackTest, ReasonRemovedOrModuleStoppedDuringTheCall) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    calls.clear();
    const int n = CALLBACK_add_reason("X");
    Action a{"A", [&] {
               if (stop) {
                 // Frees the table of reasons while its list is being called. The running call
                 // goes on from its snapshot, where B now has no function.
                 CALLBACK_exit();
               } else {
                 CALLBACK_remove_reason(n);
               }
             }};
    Action b{"B", nullptr};
    CALLBACK_add_function(n, acting, &a);
    CALLBACK_add_function(n, acting, &b);
    CALLBACK_call_list(n, nullptr);
    EXPECT_EQ((std::vector<std::string>{"A"}), calls);
    // Gives the second pass an empty table whichever way the first one ended; after a stop inside
    // the call this exit finds nothing left to free.
    CALLBACK_exit();
    CALLBACK_init();
  }
}

TEST_F(CallbackTest, NestedCallOfTheSameListAndARaiseEndingTheCall) {
  const int n = CALLBACK_add_reason("X");
  CALLBACK_registered_fn_s* b_reg = nullptr;
  bool outer = true;
  bool raise_in_c = false;
  Action a{"A", [&] {
             if (!outer) return;
             // Cleared before the nested call, since A runs in that call too and would otherwise
             // nest without end.
             outer = false;
             CALLBACK_remove_function(b_reg);
             // B is retired, not freed, when this inner call returns: the depth only falls from 2
             // to 1, and the outer snapshot still points to B.
             CALLBACK_call_list(n, nullptr);  // inner call: B is gone already
             // Set after the inner call, so C passes there and raises only when the outer call
             // reaches it.
             raise_in_c = true;
           }};
  Action b{"B", nullptr};
  Action c{"C", [&] {
             if (raise_in_c) ERROR_exception(ERROR_line, 1234, "stop the list");
           }};
  Action d{"D", nullptr};
  CALLBACK_add_function(n, acting, &a);
  b_reg = CALLBACK_add_function(n, acting, &b);
  CALLBACK_add_function(n, acting, &c);
  CALLBACK_add_function(n, acting, &d);
  // Outer: A (inner: A, C, D), then C raises and D is not called.
  EXPECT_EQ(1234, raised([n] { CALLBACK_call_list(n, nullptr); }).code);
  EXPECT_EQ((std::vector<std::string>{"A", "A", "C", "D", "C"}), calls);
  // The raise left nothing behind: the next call runs normally.
  calls.clear();
  // Lets C finish this time. The variable outer stays false, so A neither removes B again nor
  // nests, and the log shows one plain pass without B.
  raise_in_c = false;
  CALLBACK_call_list(n, nullptr);
  EXPECT_EQ((std::vector<std::string>{"A", "C", "D"}), calls);
}

}  // namespace
