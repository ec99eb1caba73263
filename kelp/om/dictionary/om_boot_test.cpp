// The object manager's boot and shutdown: what each brings up and takes down, a boot that
// raises part way, the callback reasons, and no storage left behind by a cycle.

#include <gtest/gtest.h>

#include <string>

#include "kelp/callback/callback.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/check/om_check_private.h"
#include "kelp/om/dictionary/om_boot_private.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/sets/om_set_testutil.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::caught;

// One code of each module the boot starts that registers texts, and whether a shutdown takes
// them away again (the storage manager's stay: the test started it before the boot).
const struct {
  const char* module;
  int code;
} kBootTexts[] = {{"object manager", 580001},
                  {"back pointers", 620002},
                  {"conversion", 780006},
                  {"callbacks", CALLBACK_err_invalid_reason}};

class BootTest : public testkit::om::WorldClassesTest {
 protected:
  void TearDown() override {
    OM_shutdown_module();
    WorldClassesTest::TearDown();
  }
  static void boot() { testkit::om::boot_meta_world(); }
  // Storage-manager bytes in use, both halves.
  static uint64_t bytes_in_use() {
    SM_statistics_s s;
    SM_ask_statistics(&s);
    return s.persistent_bytes_in_use + s.transient_bytes_in_use;
  }
  static bool tag_manager_runs() { return TAG_ask_registered_data_mgrs() > 0; }
};

void expect_booted() {
  EXPECT_EQ(2, OM__ask_boot_state());
  ASSERT_NE(nullptr, OM_ask_world());
  // The meta schema's 88 class ids and the back-pointer manager's 3.
  EXPECT_EQ(91, OM_ask_number_of_classes());
  EXPECT_NE(nullptr, OM_lookup_schema("OM", 1));
  EXPECT_NE(nullptr, OM_lookup_schema("BPM", 1));
  unsigned char dm = 0;
  EXPECT_TRUE(TAG_ask_dm_of_name_tol("OM", &dm));
  EXPECT_EQ(dm, OM_ask_tag_data_manager_id());
  for (const auto& t : kBootTexts) EXPECT_NE(nullptr, ERROR_decode(t.code)) << t.module;
  OM_io_open_fn_t open = nullptr;
  OM_ask_io_functions(&open, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ((OM_io_open_fn_t)OM_unix_open, open);
  EXPECT_NE(nullptr, OM__ask_class_checkers(OM_methodic_object_c));
  EXPECT_NE(nullptr, OM_ask_class_descriptor(OM_methodic_object_c));
}

void expect_shut_down() {
  EXPECT_EQ(0, OM__ask_boot_state());
  EXPECT_EQ(nullptr, OM_ask_world());
  EXPECT_EQ(0, OM_ask_number_of_classes());
  EXPECT_EQ(0, OM_ask_tag_data_manager_id());
  EXPECT_EQ(0, OM_tombstone_c);
  EXPECT_EQ(0, OM__can_update_object_reason());
  for (const auto& t : kBootTexts) EXPECT_EQ(nullptr, ERROR_decode(t.code)) << t.module;
  EXPECT_EQ(nullptr, OM__ask_class_checkers(OM_methodic_object_c));
  EXPECT_EQ(OM__code_not_initialised,
            caught([] { OM_declare_function("after", OM__function_placeholder()); }).code);
  EXPECT_EQ(OM__code_not_initialised, caught([] { OM__alloc_in_main_area(8); }).code);
}

TEST_F(BootTest, BootShutdownAndBootAgain) {
  EXPECT_EQ(0, OM__ask_boot_state());
  boot();
  expect_booted();
  OM_shutdown_module();
  expect_shut_down();
  EXPECT_FALSE(tag_manager_runs());
  boot();
  expect_booted();
  OM_create_string("second run");
  OM_shutdown_module();
  expect_shut_down();
}

TEST_F(BootTest, ASecondBootDoesNothing) {
  boot();
  OM_world_s* world = OM_ask_world();
  OM_string_s* kept = OM_create_string("kept");
  const uint64_t in_use = bytes_in_use();
  boot();
  EXPECT_EQ(world, OM_ask_world());
  EXPECT_TRUE(OM_valid_pointer(kept));
  EXPECT_EQ(in_use, bytes_in_use());
  // One shutdown takes it all down: the second boot started nothing again.
  OM_shutdown_module();
  expect_shut_down();
  EXPECT_FALSE(tag_manager_runs());
}

// A shutdown stops only what a boot started: without one it leaves the storage manager that the
// test started running.
TEST_F(BootTest, AShutdownWithoutABootDoesNothing) {
  OM_shutdown_module();
  EXPECT_EQ(0, SM_validate_all());
  EXPECT_EQ(0, OM__ask_boot_state());
}

// A boot that raises in step 14 (a reason of that name exists already) has built the meta schema
// but not started the back-pointer module; it stays half initialised until shut down.
TEST_F(BootTest, ABootThatRaisesLeavesItHalfInitialisedUntilShutDown) {
  const uint64_t in_use = bytes_in_use();
  CALLBACK_init();
  CALLBACK_add_reason("OM: tag changed on resolve");
  EXPECT_EQ(CALLBACK_err_name_in_use, caught([] { boot(); }).code);
  EXPECT_EQ(1, OM__ask_boot_state());
  EXPECT_NE(nullptr, OM_ask_world());
  EXPECT_STREQ("Internal error: OM initialization gone wrong", ERROR_decode(580505));
  EXPECT_EQ(nullptr, ERROR_decode(620002));

  const testkit::Raised again = caught([] { boot(); });
  EXPECT_EQ(580505, again.code);
  EXPECT_NE(std::string::npos, again.message.find("OM_boot_module called when half initialised"))
      << again.message;
  EXPECT_EQ(1, OM__ask_boot_state());

  OM_shutdown_module();
  expect_shut_down();
  EXPECT_FALSE(tag_manager_runs());
  EXPECT_EQ(0, SM_validate_all());
  EXPECT_EQ(in_use, bytes_in_use());
  // The reason that stood in the way went with the callbacks.
  boot();
  expect_booted();
}

TEST_F(BootTest, TheThreeReasonsAreNumberedInTheirOrder) {
  boot();
  const struct {
    const char* name;
    int (*number)();
  } rows[] = {{"OM: delete tagged object reason", OM__delete_tagged_object_reason},
              {"OM: can update object reason", OM__can_update_object_reason},
              {"OM: tag changed on resolve", OM__tag_changed_on_resolve_reason}};
  int expected = 1;
  for (const auto& r : rows) {
    EXPECT_EQ(expected, CALLBACK_ask_reason_number(r.name)) << r.name;
    EXPECT_EQ(expected, r.number()) << r.name;
    ++expected;
  }
  struct Heard {
    int reason = 0;
    const void* call_data = nullptr;
    int calls = 0;
  } heard;
  auto hear = [](int reason, const void* call_data, void* data) {
    auto* h = (Heard*)data;
    h->reason = reason;
    h->call_data = call_data;
    ++h->calls;
  };
  OM_add_tag_changed_on_resolve_cb(hear, &heard);
  OM_add_can_update_obj_cb(hear, &heard);
  int object = 0;
  CALLBACK_call_list(3, &object);
  EXPECT_EQ(3, heard.reason);
  EXPECT_EQ(&object, heard.call_data);
  CALLBACK_call_list(2, &object);
  EXPECT_EQ(2, heard.reason);
  EXPECT_EQ(2, heard.calls);
}

TEST_F(BootTest, TheFirstRealBoundIsKeptAndTheSecondIgnored) {
  OM_set_max_valid_reals(1e30, 1e20);
  EXPECT_EQ(1e30, OM__ask_max_valid_real());
  boot();
  EXPECT_EQ(1e30, OM__ask_max_valid_real());
  OM_set_max_valid_reals(0, 5);
  EXPECT_EQ(0, OM__ask_max_valid_real());
}

// Two cycles, each using what the boot made, give back every byte of the storage manager they
// took; ASan sees the rest.
TEST_F(BootTest, TwoCyclesLeaveNothingBehind) {
  const uint64_t in_use = bytes_in_use();
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    boot();
    TAG_file_s* file = TAG_create_file(OM_ask_tag_data_manager_id(), "cycle");
    (void)file;
    OM_set_s* set = OM_create_string_set(nullptr);
    OM_insert_into_string_set(set, OM_create_string("member"));
    OM_place_undo_mark();
    OM_ask_object_tag(OM_ask_class_of_class_id(OM_class_c));
    omtest::CapturedCheck check;
    OM__ask_class_checkers(OM_methodic_object_c)->fn((OM_object_s*)set, &check.control, nullptr);
    OM_shutdown_module();
    EXPECT_EQ(nullptr, ERROR_decode(580001));
    EXPECT_EQ(in_use, bytes_in_use());
  }
}

// The checker the boot adds for methodic objects runs the object's check method and raises the
// control's status to the worse of the two; the tombstone is never at fault.
TEST_F(BootTest, TheMethodicCheckerRunsTheCheckMethodAndKeepsTheWorseStatus) {
  boot();
  const OM__class_checker_s* checker = OM__ask_class_checkers(OM_methodic_object_c);
  ASSERT_NE(nullptr, checker);
  EXPECT_EQ(nullptr, checker->next);
  OM_set_s* broken = OM_create_string_set(nullptr);
  OM_insert_into_string_set(broken, OM_create_string("member"));
  ((OM_2hash_set_s*)broken)->size = 5;
  // A second tombstone, with its tag flag set and no tag.
  auto* second = (OM_tagged_object_s*)OM_create_object(OM_tombstone_c);
  second->om_flags |= OM_owns_tag_flag;
  second->tag = 0;
  const struct {
    const char* what;
    OM_object_s* object;
    OM_check_status_t before, answer, after;
  } rows[] = {
      {"tombstone", (OM_object_s*)OM_ask_tombstone(), 2, 0, 2},
      {"another tombstone", (OM_object_s*)second, 1, 0, 1},
      {"sound class record", (OM_object_s*)OM_ask_class_of_class_id(OM_class_c), 1, 0, 1},
      {"broken set", (OM_object_s*)broken, 1, 3, 3},
      {"broken set after a worse status", (OM_object_s*)broken, 2, 3, 3},
  };
  for (const auto& r : rows) {
    omtest::CapturedCheck check;
    check.control.status = r.before;
    EXPECT_EQ(r.answer, checker->fn(r.object, &check.control, checker->data)) << r.what;
    EXPECT_EQ(r.after, check.control.status) << r.what;
  }
}

}  // namespace
