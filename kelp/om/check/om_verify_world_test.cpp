// World verification, the exact class guard and leak tracking with creation sites.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "kelp/mach/mach.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/refs/om_reference_fixture.h"
#include "kelp/om/check/om_reports.h"
#include "kelp/error/error.h"
#include "kelp/om/sets/om_hash_set.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/undo/undo.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::caught;

// Counts matches that do not overlap, since the search resumes behind each one: "aa" is found
// twice in "aaaa". The piece must not be empty, as its length is the step.
int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
  return n;
}

// Whether f raises a severe error, ended as a catch site would.
template <class F>
bool raises_severe(F f) {
  // Handlers are tried in order, so the severe one stands before the general one. Another
  // Exception is ended the same way but gives false.
  try {
    f();
  } catch (Kez::Error::Severe& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ex.doDefaultEndAction(ERROR_recover_default);
    return true;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ex.doDefaultEndAction(ERROR_recover_default);
  }
  return false;
}

// Uses %p as the reports do, so an address can be matched as text inside them.
std::string ptr(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

class VerifyWorldTest : public om_reference_test::ReferenceTest {
 protected:
  // The position in read_ moves on with each call, so a call whose result is dropped skips what
  // the setup wrote and the next returns only newer text.
  std::string log_since_start() { return testkit::text_since(log_, &read_); }
  // Collects the report on the live objects of one class in a string instead of a stream.
  static std::string live(int class_id) {
    std::string out;
    OM_print_live_objects(&out, testkit::print_to_string, class_id);
    return out;
  }
  long read_ = 0;
};

TEST_F(VerifyWorldTest, AWorldWhoseObjectsAllHangFromItVerifiesSilently) {
  // Reached through an array, a string and an owned part as well as directly.
  OM_object_s* head = make();
  OM_set_file_head(root_, head);
  void* through_array[] = {make(c_.other)};
  OM_replace_pointer_elems(head, c_.ptrs, 0, 0, 1, through_array, 0, nullptr);
  OM_set_pointer(head, c_.sub, make_part());
  OM_set_pointer(head, c_.plain, make(c_.other));
  log_since_start();
  // With checking on, a disconnected object would raise, so the code 0 tests the connection as
  // well as the log does.
  MACH__checking_level = 1;
  EXPECT_EQ(0, caught([] { OM_verify_world(); }).code);
  const std::string log = log_since_start();
  EXPECT_EQ(std::string::npos, log.find("not connected")) << log;
  EXPECT_EQ(std::string::npos, log.find("count mismatch")) << log;
  EXPECT_EQ(0, OM__number_of_traversal_marks);
}

TEST_F(VerifyWorldTest, AnUnconnectedObjectIsReportedOnceThenRaisedUnderChecking) {
  // Nothing refers to this object, so neither the walk from the world nor a field stored by
  // reference can mark it.
  OM_object_s* lost = OM_create_object(c_.other);
  log_since_start();
  // Without checking the object is only logged, and the run still returns normally.
  EXPECT_EQ(0, caught([] { OM_verify_world(); }).code);
  std::string log = log_since_start();
  const std::string line = "ERROR: RefOther &" + ptr(lost) + " is not connected to the world:\n";
  EXPECT_EQ(1, count_of(log, line)) << log;
  EXPECT_EQ(1, count_of(log, "is not connected to the world")) << log;
  EXPECT_EQ(0, OM__number_of_traversal_marks);
  // The second run must log the same line again before it raises, which shows that the first run
  // left neither a mark nor a changed object behind.
  MACH__checking_level = 1;
  auto got = caught([] { OM_verify_world(); });
  EXPECT_EQ(580201, got.code);
  EXPECT_NE(std::string::npos,
            got.message.find("Disconnected objects found see syslog for details.\nUse "
                             "OM_LEAK_CHECKING=<object name> e.g. OM_hash_set to get tracebacks"))
      << got.message;
  EXPECT_EQ(1, count_of(log_since_start(), line));
  EXPECT_EQ(0, OM__number_of_traversal_marks);
}

// An array reached from the world whose count runs past its block (here over the free block
// behind it) is not walked: what only it reaches is reported as not connected.
TEST_F(VerifyWorldTest, ADamagedArrayIsNotWalkedPastItsBlock) {
  int refs = 0;
  const int k = make_array_class("PointerHolder", OM_pointer_type, &refs);
  // The array is the only holder of this object, so its connection depends on the array being
  // walked.
  OM_object_s* held = make(c_.other);
  OM_object_s* head = make(k);
  OM_set_file_head(root_, head);
  void* through_array[] = {held};
  OM_replace_pointer_elems(head, refs, 0, 0, 1, through_array, 0, nullptr);
  auto* array = (OM_variable_object_s*)pointer_at(head, OM_ask_attribute_p(k, refs)->offset);
  // Hands back the count held before the array was lengthened, which is 1 and is restored for the
  // second run.
  const int count = lengthen_over_free_block(array);
  ASSERT_EQ(1, count);
  log_since_start();
  EXPECT_EQ(0, caught([] { OM_verify_world(); }).code);
  std::string log = log_since_start();
  EXPECT_EQ(1, count_of(log, "ERROR: RefOther &" + ptr(held) + " is not connected")) << log;
  // One report in all: the head and the damaged array itself still count as connected.
  EXPECT_EQ(1, count_of(log, "is not connected to the world")) << log;
  EXPECT_EQ(0, OM__number_of_traversal_marks);
  // With the count back inside the block, the same object is reached and nothing is reported.
  array->number_of_elements = count;
  EXPECT_EQ(0, caught([] { OM_verify_world(); }).code);
  log = log_since_start();
  EXPECT_EQ(std::string::npos, log.find("not connected")) << log;
}

TEST_F(VerifyWorldTest, ACountThatDisagreesIsWrittenToTheLogAndTheOutput) {
  OM_int_vla_s* counts = OM_ask_world()->object_counts;
  const int actual = counts->values[c_.part];
  // Only the cached figure is changed. If 3 parts are alive, the line reads actual 3 cached 5.
  counts->values[c_.part] += 2;
  log_since_start();
  testing::internal::CaptureStdout();
  // Called without caught because a count mismatch is written out but raises nothing.
  OM_verify_world();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string line = "RefPart: count mismatch actual " + std::to_string(actual) +
                           " cached " + std::to_string(actual + 2) + "\n";
  // The whole output is compared, so a mismatch in another class would fail here too.
  EXPECT_EQ(line, out);
  EXPECT_EQ(1, count_of(log_since_start(), line));
  // Put back so that the world's counts are right again for what runs afterwards.
  counts->values[c_.part] -= 2;
}

TEST_F(VerifyWorldTest, TheExactClassGuardRaisesItsThreeSevereTexts) {
  OM_object_s* thing = make();
  // Three ways to fail: no object, an address inside an object rather than at its start, and a
  // live object of another class.
  const struct {
    void* object;
    std::string text;
  } rows[] = {
      {nullptr, "NULL object"},
      {(char*)thing + 8, "&" + ptr((char*)thing + 8) + " is not a valid OM object"},
      {thing, "That (&" + ptr(thing) + ") is not an object of class RefOther"},
  };
  for (const auto& r : rows) {
    auto got = caught([&] { OM_check_object_class(r.object, c_.other); });
    EXPECT_EQ(580014, got.code) << r.text;
    // The guard runs a second time here: the first call serves for the code and the text, this one
    // for the severity.
    EXPECT_TRUE(raises_severe([&] { OM_check_object_class(r.object, c_.other); })) << r.text;
    EXPECT_NE(std::string::npos, got.message.find(r.text)) << got.message;
  }
  // A subclass is not the class.
  EXPECT_EQ(580014, caught([&] { OM_check_object_class(thing, OM_tagged_object_c); }).code);
  EXPECT_EQ(0, caught([&] { OM_check_object_class(thing, c_.thing); }).code);
}

TEST_F(VerifyWorldTest, AClassNamedBeforeItExistsIsTrackedOnceMade) {
  MACH__checking_level = 1;
  log_since_start();
  // The class does not exist yet, so tracking waits, and initialising the class below starts it.
  // The log is read between the steps to show which one wrote which line.
  OM_track_class("LeakyLater");
  EXPECT_NE(std::string::npos,
            log_since_start().find("Deferring tracking class of LeakyLater until it exists\n"));
  const int k = OM_create_class(nullptr, OM_tagged_object_c, "LeakyLater");
  OM_initialise_class(k);
  EXPECT_NE(std::string::npos, log_since_start().find("Tracking objects of class LeakyLater\n"));
  EXPECT_EQ("No live objects of class LeakyLater known about.\n", live(k));
  OM_object_s* a = OM_create_object(k);
  OM_object_s* b = OM_create_object(k);
  const std::string listed = live(k);
  EXPECT_EQ(0u, listed.find("Live objects of class LeakyLater were allocated at:\n"
                            "-------------------------------------------\n"))
      << listed;
  for (OM_object_s* o : {a, b})
    EXPECT_EQ(1, count_of(listed, "Object &" + ptr(o) + "\n================\n")) << listed;
  // The creation sites name this test's body.
  EXPECT_NE(std::string::npos, listed.find("AClassNamedBeforeItExists")) << listed;
  // A deleted object is no longer live; the verification gives the site of a lost one.
  OM_delete_object(b);
  EXPECT_EQ(std::string::npos, live(k).find(ptr(b)));
  log_since_start();
  // One tracked object is still alive and unconnected. At checking level 0 it is reported with its
  // creation site rather than raised.
  MACH__checking_level = 0;
  OM_verify_world();
  const std::string log = log_since_start();
  EXPECT_NE(std::string::npos, log.find("is not connected to the world:\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Object allocated at:\n")) << log;
  OM_print_creation_site(a);
  EXPECT_NE(std::string::npos, log_since_start().find(" allocated at:\n"));
}

// Stubs and stub references come from the cells of the heap, not from object creation: they are
// listed while they live, and a cell handed out again at the same address registers afresh.
TEST_F(VerifyWorldTest, StubsAndStubReferencesAreTrackedLikeObjects) {
  MACH__checking_level = 1;
  OM_track_class(OM_stub_c);
  OM_track_class(OM_stub_reference_c);
  OM_object_s* first = make();
  OM_object_s* second = make();
  OM_stub_s* s = stub();
  // Makes the holder's plain field refer to the stub, with a stub reference recorded for that
  // holder and offset.
  auto refer = [&](OM_object_s* holder) {
    return OM__make_stub_reference(holder, offset(c_.plain), s, 0, att(c_.plain), nullptr, false);
  };
  OM_stub_reference_s* kept = refer(first);
  OM_stub_reference_s* gone = refer(second);
  const std::string stubs = live(OM_stub_c), references = live(OM_stub_reference_c);
  EXPECT_EQ(1, count_of(stubs, "Object &" + ptr(s) + "\n")) << stubs;
  for (const OM_stub_reference_s* r : {kept, gone})
    EXPECT_EQ(1, count_of(references, "Object &" + ptr(r) + "\n")) << references;
  EXPECT_NE(std::string::npos, references.find("StubsAndStubReferencesAreTracked")) << references;

  OM_delete_stub_reference_from(s, second, offset(c_.plain));
  EXPECT_EQ(std::string::npos, live(OM_stub_reference_c).find(ptr(gone)));
  // The freed cell comes back first.
  OM_stub_reference_s* again = refer(second);
  EXPECT_EQ(gone, again);
  // Exactly one entry for the reused address shows that the entry of the freed cell did not stay
  // behind.
  EXPECT_EQ(1, count_of(live(OM_stub_reference_c), "Object &" + ptr(again) + "\n"));
  // Both references go, one per holder, and the stub with the last of them; only then can both
  // lists be empty.
  OM_delete_stub_reference_from(s, second, offset(c_.plain));
  OM_delete_stub_reference_from(s, first, offset(c_.plain));
  EXPECT_FALSE(OM_valid_pointer(s));  // it went with its last reference
  EXPECT_EQ("No live objects of class OM_stub known about.\n", live(OM_stub_c));
  EXPECT_EQ("No live objects of class OM_stub_reference known about.\n", live(OM_stub_reference_c));
}

// Sets of two hash functions and strings are made by functions of their own, not by object
// creation: a tracked class lists them while they live.
TEST_F(VerifyWorldTest, TwoHashSetsAndStringsOfATrackedClassAreListedWhileTheyLive) {
  MACH__checking_level = 1;
  // Each row pairs a maker with its own way to free, since strings are given up through their
  // release functions and the set through OM_delete_object.
  struct Row {
    int class_id;
    std::function<OM_object_s*()> make;
    std::function<void(OM_object_s*)> free;
  } rows[] = {
      {OM_2hash_set_c,
       [] {
         return (OM_object_s*)OM_create_2hash_set(nullptr, {}, {}, {}, {}, 8);
       },
       [](OM_object_s* o) { OM_delete_object(o); }},
      {OM_string_c, [] { return (OM_object_s*)OM_create_string("tracked"); },
       [](OM_object_s* o) { OM__release_string((OM_string_s*)o); }},
      {OM_utf8_string_c, [] { return (OM_object_s*)OM_create_utf8_string("tracked \xc3\xa9"); },
       [](OM_object_s* o) { OM__release_utf8_string((OM_utf8_string_s*)o); }},
  };
  for (const Row& r : rows) {
    const std::string name = OM_ask_class_name(r.class_id);
    SCOPED_TRACE(name);
    OM_track_class(r.class_id);
    OM_object_s* first = r.make();
    OM_object_s* second = r.make();
    const std::string listed = live(r.class_id);
    EXPECT_EQ(0u, listed.find("Live objects of class " + name + " were allocated at:\n")) << listed;
    for (const OM_object_s* o : {first, second})
      EXPECT_EQ(1, count_of(listed, "Object &" + ptr(o) + "\n")) << listed;
    EXPECT_NE(std::string::npos, listed.find("TwoHashSetsAndStrings")) << listed;
    // Freed one at a time, newest first, so that each address is seen to leave the list on its
    // own.
    r.free(second);
    EXPECT_EQ(std::string::npos, live(r.class_id).find(ptr(second)));
    r.free(first);
    EXPECT_EQ(std::string::npos, live(r.class_id).find(ptr(first)));
  }
}

TEST_F(VerifyWorldTest, AnUntrackedClassPrintsOnlyThatItIsNot) {
  EXPECT_EQ("Class RefOther is not being tracked for leaks\n", live(c_.other));
  log_since_start();
  // The class is not tracked, so the log gets a hint on how to turn tracking on instead of a site.
  OM_print_creation_site(make(c_.other));
  EXPECT_EQ("Class RefOther not set up to allow printing of creation site\n"
            "Use the OM_LEAK_CHECKING environment variable to activate the class\n",
            log_since_start());
}

TEST_F(VerifyWorldTest, TrackingSetUpAfterAMarkpointGoesWithItsUndo) {
  MACH__checking_level = 1;
  // The object manager's mark is placed before the markpoint and undone after it, so the two
  // unwind in reverse order.
  const int om_mark = OM_place_undo_mark();
  const int markpoint = UNDO_set_markpoint();
  OM_track_class(c_.other);
  OM_create_object(c_.other);
  EXPECT_NE(std::string::npos, live(c_.other).find("Live objects of class RefOther"));
  EXPECT_EQ(0, UNDO_to_markpoint(markpoint, nullptr, nullptr));
  EXPECT_TRUE(OM_undo(om_mark));
  EXPECT_EQ("Class RefOther is not being tracked for leaks\n", live(c_.other));
  // Tracking again starts a pool of its own.
  OM_track_class(c_.other);
  // The object created before the undo must not show up in the new list.
  EXPECT_EQ("No live objects of class RefOther known about.\n", live(c_.other));
}

TEST(LeakChecking, TheEnvironmentVariableTracksItsClasses) {
  // The block runs in a child process, so the variable and the booted world do not reach other
  // tests. The variable is set before OM_init_module runs. The pattern is matched against standard
  // error, which is why the list is printed there, and exit code 0 says that the new set was
  // listed.
  EXPECT_EXIT(
      {
        setenv("OM_LEAK_CHECKING", "OM_hash_set", 1);
        testkit::om::boot_meta_world();
        MACH__checking_level = 1;
        OM_init_module();
        OM_object_s* set = (OM_object_s*)OM_create_hash_set(nullptr, 4);
        std::string out;
        OM_print_live_objects(&out, testkit::print_to_string, OM_hash_set_c);
        std::fprintf(stderr, "%s", out.c_str());
        std::_Exit(out.find("Object &" + ptr(set)) != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Live objects of class OM_hash_set");
}

}  // namespace
