// Every system-service module that keeps storage-manager memory across calls, through stops
// and starts of the storage manager in several orders: no module may keep a pointer into
// storage a stop released, whichever stop is the last.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/bpm/bpm_private.h"
#include "kelp/callback/callback.h"
#include "kelp/cfi/cfi.h"
#include "kelp/clock/clock.h"
#include "kelp/conv/conv.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_convert.h"
#include "kelp/conv/conv_private.h"
#include "kelp/conv/conv_storage_input.h"
#include "kelp/om/dictionary/om_schema_conversion_private.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/ldr/ldr.h"
#include "kelp/mach/mach.h"
#include "kelp/om/check/om_check_private.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/file/om_file_private.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/heap/om_heap_testutil.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "testkit/om/fixture_world.h"
#include "testkit/om/meta_world.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/maps/om_init_private.h"
#include "kelp/om/maps/om_maps_schema.h"
#include "kelp/om/dictionary/om_boot_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/nlm/nlm.h"
#include "kelp/qaf/qaf.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/rt_hash/rt_hash.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag_groups.h"
#include "kelp/tag/tag.h"
#include "kelp/text/text.h"
#include "kelp/undo/undo.h"
#include "kelp/zrxml/zrxml.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::caught;

constexpr int life_base = 990000;
const ERROR_code_message_s life_messages[] = {{990001, "Life goes on"}, {0, nullptr}};

int callback_calls = 0;
void count_call(int, const void*, void* data) { ++*static_cast<int*>(data); }

// Blocks of other owners, allocated between a start and the modules' first use in it: a module
// that writes through a pointer of an earlier run changes their bytes.
struct Filled {
  unsigned char* p;
  size_t n;
  unsigned char fill;
};

std::vector<Filled> allocate_filled() {
  std::vector<Filled> blocks;
  const size_t sizes[] = {8, 24, 40, 64, 100, 200, 256, 1000, 4096};
  unsigned char fill = 0x31;
  for (int round = 0; round < 4; ++round)
    for (size_t n : sizes) {
      auto* p = static_cast<unsigned char*>(round % 2 == 0 ? SM_alloc_persistent(n) : SM_alloc(n));
      std::memset(p, fill, n);
      blocks.push_back({p, n, fill});
      fill = static_cast<unsigned char>(fill + 7);
    }
  return blocks;
}

void expect_fills_kept(const std::vector<Filled>& blocks) {
  for (const Filled& b : blocks) {
    size_t changed = 0;
    for (size_t i = 0; i < b.n; ++i) changed += b.p[i] != b.fill;
    EXPECT_EQ(0u, changed) << "a block of " << b.n << " bytes changed under its owner";
  }
}

// What a session holds of each module.
struct Session {
  unsigned short timer = 0;
  int reason = 0;
  CALLBACK_registered_fn_s* registration = nullptr;
  int markpoint = 0;
  RT_HASH_table_s* table = nullptr;
  OM_object_s* object = nullptr;
  OM_object_s* cell = nullptr;
  OM_world_s* world = nullptr;
  int om_mark = 0;
  std::string om_mark_directory;
  LDR_image_s* image = nullptr;
  int chan = -1;
  CFI__struct_store_s* storage = nullptr;
  TAG_file_group_s* group = nullptr;
  unsigned tag = 0;
  TAG_file_s* tag_file = nullptr;
  unsigned special_tag = 0;
};

int tag_events = 0;
void count_tag_event(TAG_event_t, unsigned, void* data) { ++*static_cast<int*>(data); }

void* life_function(void) { return nullptr; }
void life_stub_created(OM_stub_s*, void*) {}
OM_check_status_t life_checker(OM_object_s*, OM_check_control_s*, void*) { return 0; }

int life_change_class(OM_object_s*) { return 0; }
void life_convertor(OM_root_object_s*, int, OM_object_s**, OM_mark_object_fn_t, void*) {}

// A cascading method's descriptor and its dispatcher's cache, static data as in a class module.
void* life_public[9];
void* life_private[4];
int life_n_functions = -1;
OM_function_fn_t* life_functions = nullptr;

void build_life_cache() {
  const size_t w = sizeof(void*);
  life_public[0] = (void*)(sizeof life_public);
  life_public[1] = (void*)(intptr_t)3;
  life_public[3] = life_public;
  life_public[OM_private_descriptor_word] = life_private;
  life_private[0] = (void*)(sizeof life_private);
  life_private[1] = life_public;
  life_private[3] = (void*)life_function;
  OM_init_cascading_method((OM_public_class_descriptor_s*)life_public,
                           (unsigned)(OM_private_descriptor_word * w), (unsigned)(3 * w), 3, true,
                           &life_n_functions, &life_functions);
}

// A library every process has mapped, so that loading it runs nothing new.
const char* const maths_library = "/lib/x86_64-linux-gnu/libm.so.6";
const std::string translations = std::string(ZR_SOURCE_DIR) + "/testdata/nat/fr_le_v3.lng";

// Starts every module and uses each; the blocks of other owners are checked after the uses.
Session start_and_use(const testkit::TempDir& dir, const Session* earlier) {
  const std::string env_file = dir.path("life.env");
  SM_init_module();
  UNDO_init_module();
  const std::vector<Filled> others = allocate_filled();
  ENV_init_module();
  TEXT_init_module();
  RT_HASH_init_module();
  RDEBUG_init_module();
  CALLBACK_init();
  EXPECT_EQ(0, CFI_initialize());
  Session s;

  if (earlier != nullptr) {
    // What the file interface handed out in the earlier run is refused, not followed.
    int chan = earlier->chan, status = 0;
    const int code = caught([&] { status = CFI_close_file(&chan, 0); }).code;
    EXPECT_TRUE(code != 0 || status != 0) << "a channel of the earlier run closed again";
    std::string users;
    CFI_print_channel_users(&users, testkit::print_to_string);
    EXPECT_EQ("ZR File Channels in use:\n", users);
    EXPECT_NE(0, caught([&] { CFI_close_storage(earlier->storage); }).code);
    EXPECT_EQ(LDR_ERROR_BASE + LDR_invalid_handle,
              caught([&] { LDR_find_symbol(earlier->image, "cos"); }).code);
  }
  const std::string text_file = dir.path(earlier == nullptr ? "life1.txt" : "life2.txt");
  EXPECT_EQ(0, CFI_open_file(text_file.c_str(), CFI_MODE_CREATE, 0, 2, &s.chan));
  EXPECT_EQ(0, CFI_write_line(s.chan, "alive"));
  // The same file each run: the earlier run's root, still open, must have been let go.
  s.storage = CFI_open_storage_file(dir.path("life.stg").c_str(), "N");
  EXPECT_NE(nullptr, s.storage);
  EXPECT_NE(nullptr, CFI_open_stream(s.storage, "life", "N"));

  EXPECT_EQ(0, ENV_load_file(env_file.c_str()));
  const char* value = ENV_translate_variable("LIFE_VARIABLE");
  EXPECT_STREQ("alive", value);

  s.timer = CLOCK_create_timer(true);
  const unsigned short second = CLOCK_create_timer(false);
  CLOCK_timer_values_s values{};
  CLOCK_read_timer(s.timer, CLOCK_read_timer_read, &values);
  EXPECT_GE(values.real_time, 0.0);
  EXPECT_LT(values.real_time, 3600.0);
  CLOCK_delete_timer(second);

  ERROR_register_decoder_fn(life_base, 10, ERROR_decode_in_table, life_messages);
  EXPECT_STREQ("Life goes on", ERROR_decode(990001));
  // The text module starts once, but its messages went with the decoder ranges of a stop.
  EXPECT_STREQ("Lead byte is invalid for UTF-8 character", ERROR_decode(TEXT_error_base + 1));

  s.reason = CALLBACK_add_reason("life");
  s.registration = CALLBACK_add_function(s.reason, count_call, &callback_calls);
  callback_calls = 0;
  CALLBACK_call_list(s.reason, nullptr);
  EXPECT_EQ(1, callback_calls);

  TEXT_s* text = TEXT_create_string("life");
  EXPECT_STREQ("life", TEXT_to_utf8(text));
  TEXT_free(text);
  // The code-set reverse tables are built in each run, not read from the released area.
  TEXT_s* accented = TEXT_create_string("a\xC3\xA9");
  int cs_status = -1;
  char* cp1252 = TEXT_cs_convert_to_codeset(accented, -1, 17, &cs_status);
  EXPECT_STREQ("a\xE9", cp1252);
  EXPECT_EQ(0, cs_status);
  SM_free(cp1252);
  TEXT_free(accented);
  TEXT_s* kept_text = TEXT_create_string("kept across the stop");
  EXPECT_NE(nullptr, kept_text);

  s.table = RT_HASH_create_table(RT_HASH_key_int, RT_HASH_data_int, nullptr, nullptr, nullptr,
                                 16, 1);
  const int key = 7, data = 42;
  RT_HASH_add_key(s.table, &key, &data);
  int found = 0;
  EXPECT_EQ(1, RT_HASH_find_key(s.table, &key, &found));
  EXPECT_EQ(42, found);

  RDEBUG_register_token("life_token");
  RDEBUG_set_flag("life_token", RDEBUG_ON);
  RDEBUG_ask_flag("life_token", 1);

  LDR_success_t outcome = LDR_success;
  s.image = LDR_load_imageEx(maths_library, LDR_MODE_PATH, nullptr, 0, &outcome);
  EXPECT_NE(nullptr, s.image) << LDR_ask_failure_reason();
  EXPECT_EQ(1, LDR_ask_image_count(LDR_MODE_ANY));
  EXPECT_NE(nullptr, LDR_find_symbol(s.image, "cos"));

  EXPECT_EQ(0, NLM_load_translation_file(translations.c_str()));
  EXPECT_STREQ("Valider", NLM_translate_string("OK", nullptr));

  // The XML binder binds in every run: an earlier run's image record and texts went with it.
  EXPECT_EQ(0, ZRXML_init());
  EXPECT_STREQ("ZRXML_xmlexception_W_HighBounds", ERROR_decode(3340025));
  EXPECT_NE(nullptr, LDR_find_image_by_name("zrxml", LDR_MODE_MODULE));
  EXPECT_NE(nullptr, pvtbl_zrxml->XERCES_DOM_init);

  s.markpoint = UNDO_set_markpoint();
  EXPECT_GT(s.markpoint, 0);
  EXPECT_TRUE(UNDO_ask_markpoint_exists(s.markpoint));

  // The object heap and the function registry start as the object manager's boot starts them;
  // each run begins with an empty heap and an empty registry.
  OM__set_class_hooks(&omtest::kHooks);
  OM__boot_heap();
  // A cascading cache of the earlier run pointed into its storage: the boot forgot it.
  if (earlier != nullptr) {
    EXPECT_EQ(0, life_n_functions);
    EXPECT_EQ(nullptr, life_functions);
  }
  build_life_cache();
  EXPECT_EQ(1, life_n_functions);
  EXPECT_EQ((OM_function_fn_t)life_function, life_functions[0]);
  OM__init_function_registry();
  EXPECT_EQ(nullptr, OM_lookup_function("life"));
  OM_declare_function("life", life_function);
  EXPECT_EQ(0, OM__heap.object_chunks.count);
  s.object = omtest::alloc_sized(100);
  omtest::free_sized(omtest::alloc_sized(70000));
  s.cell = OM__alloc_cell(omtest::kStub);
  EXPECT_TRUE(OM_valid_pointer(s.object));
  EXPECT_EQ(0, OM_check_storage());
  // Undo marks live in rollback units of the heap's second pool; every run starts without one.
  EXPECT_EQ(-1, OM_ask_latest_undo_mark());
  s.om_mark = OM_place_undo_mark();
  EXPECT_EQ(1, s.om_mark);
  ((unsigned char*)OM__log_if_unlogged(s.object))[8] = 0x5A;
  omtest::alloc_sized(40);
  EXPECT_FALSE(OM_is_at_undo_mark());
  // Under pressure the mark keeps its copies in a file of a private directory.
  BSM_set_memory_pressure_mode(BSM_memory_pressure_always);
  OM_set_markpoint_compressed(s.om_mark, true);
  BSM_set_memory_pressure_mode(BSM_memory_pressure_never);
  EXPECT_TRUE(OM__find_mark(s.om_mark)->h.on_disk);
  s.om_mark_directory = OM__ask_private_mark_directory();
  EXPECT_TRUE(testkit::exists(s.om_mark_directory));
  // The world lives in the heap; its class facts answer from then on.
  OM__set_class_hooks(nullptr);
  s.world = testkit::om::build_fixture_world().world;
  EXPECT_EQ(s.world, OM_ask_world());
  EXPECT_EQ(testkit::om::kNumberOfClasses, OM_ask_number_of_classes());
  EXPECT_EQ(8, OM_ask_attribute_offset(OM_int_vla_c, testkit::om::kAttValues));
  EXPECT_NE(nullptr, OM_create_object(testkit::om::kPlain));
  // A class noted as read and left on the list: the list goes with the run.
  OM__note_loaded_class((OM_class_s*)s.world->class_index->values[testkit::om::kVariable]);
  // The converter's ids start afresh in each run: its table and map went with the storage.
  EXPECT_EQ(-4, CONV_ask_min_class_id());
  // The fixture's class and attribute classes are not laid out for OM_create_object's checks.
  auto record = [](int class_id, size_t size) {
    auto* o = (OM_object_s*)OM__alloc_in_main_area((int)size);
    std::memset(o, 0, size);
    o->isa = (int16_t)class_id;
    return o;
  };
  auto* old_class = (OM_class_s*)record(OM_class_c, sizeof(OM_class_s));
  EXPECT_EQ(-5, CONV_allocate_class_id(old_class));
  auto* old_attribute = (OM_attribute_s*)record(OM_attribute_c, sizeof(OM_attribute_s));
  CONV_allocate_attribute(-5, old_attribute);
  EXPECT_EQ(-1, old_attribute->id);
  CONV_set_attribute_offset(-5, -1, 8);
  EXPECT_EQ(old_attribute, CONV_ask_attribute_p(-5, -1));
  // The superclass vectors of an earlier run went with it; this run builds its own.
  EXPECT_EQ(0, OM__superclass_vector_count(testkit::om::kRich));
  EXPECT_TRUE(OM_is_subclass(testkit::om::kRich, testkit::om::kPlain));
  EXPECT_EQ(testkit::om::kNumberOfClasses, OM__superclass_vector_count(testkit::om::kRich));
  // The first resize of a run is exact: the arrays resized last in a run before are forgotten,
  // even where this run hands out their addresses again.
  OM_variable_object_s* vla = OM__create_vla(OM_int_vla_c, 2);
  vla = OM__adjust_vla(nullptr, OM_int_vla_c, vla, 2, 0, 1);
  EXPECT_EQ(3, OM__ask_vla_capacity(vla));
  vla = OM__adjust_vla(nullptr, OM_int_vla_c, vla, 3, 0, 1);
  EXPECT_EQ(4, OM__ask_vla_capacity(vla));
  // Class checkers of the earlier run are forgotten: this run's is the class's only one.
  OM_add_class_checker(testkit::om::kPlain, life_checker, nullptr);
  const OM__class_checker_s* checkers = OM__ask_class_checkers(testkit::om::kPlain);
  EXPECT_TRUE(checkers != nullptr && checkers->next == nullptr);
  // Deletions under marked tops during a checked traversal wait on the world's deletion list,
  // which spills past its inline slots into the persistent area and is left unfinished.
  s.world->state |= 0x1;
  for (int i = 0; i < 130; ++i) {
    OM_object_s* doomed = OM_create_object(testkit::om::kPlain);
    doomed->om_flags |= 0x1;
    ++OM__number_of_traversal_marks;
    OM__delete_object(doomed);  // the fixture classes have no methods to run
  }
  s.world->state &= ~0x1;
  // The schema converter is never stopped here: its count of the earlier run is forgotten, so
  // this start registers its messages again.
  CONV_init_module();
  EXPECT_STREQ("Value out of range for conversion to a short", ERROR_decode(780006));
  // Moved classes, change-class functions and convertors of an earlier run are forgotten
  // unread: the same registrations are no duplicates, and nothing of the earlier run answers.
  EXPECT_EQ(nullptr, OM__lookup_moved_class_by_names("LIFE", 1, "life_old"));
  OM_declare_class_moved("LIFE", 1, "life_old", "LIFE", 2, "life_new", 0, nullptr);
  OM_register_change_obj_class_fn("LIFE", 1, "life_old", life_change_class);
  CONV_register_schema_convertor("LIFE", 1, life_convertor);
  CONV_register_schema_convertor("LIFE", 2, life_convertor);
  // The kept path of schema storage input: an earlier run's is forgotten, not freed again.
  CONV__ss_set_storage_file("life.schs");
  CONV__ss_restore_io();
  // The schema places and the loading list of an earlier run are forgotten unread.
  EXPECT_FALSE(CONV__is_loading("LIFE"));
  CONV__start_loading("LIFE");
  CONV_set_schema_directory("/life");
  // The schema pairs waiting for comparison: an earlier run's are forgotten unread.
  EXPECT_EQ(0, CONV__count_schema_pairs());
  CONV__add_schema_pair((OM_schema_s*)s.object, (OM_schema_s*)s.world);
  EXPECT_EQ(1, CONV__count_schema_pairs());

  // The tag module starts undo and the storage manager once more; those counts go back at
  // once, so that the stops below end both under a tag module that still runs, as a host that
  // stops them out of turn does.
  TAG_init_module();
  UNDO_exit_module();
  SM_exit_module();
  if (earlier != nullptr) {
    EXPECT_EQ(nullptr, TAG_ask_pointer_of_tag(earlier->tag));
    EXPECT_FALSE(TAG_allocated_tag(earlier->tag));
  }
  EXPECT_EQ(1, TAG_ask_registered_data_mgrs());
  const unsigned char dm = TAG_register_data_manager("LF", TAG_file, TAG_id_type_b);
  s.tag_file = TAG_create_file(dm, "life");
  TAG_watch_tag(1, TAG_WATCH_ASK);
  tag_events = 0;
  TAG_register_event_cb(count_tag_event, &tag_events);
  const int tag_mark = TAG_place_undo_mark(dm);
  s.tag = TAG_create_tag_for_pointer(s.tag_file, 5, 0, &tag_events);
  EXPECT_EQ(&tag_events, TAG_ask_pointer_of_tag(s.tag));
  EXPECT_EQ(0, TAG_undo(dm, tag_mark));
  EXPECT_EQ(2, tag_events);  // made, and its making undone
  s.tag = TAG_create_tag_for_pointer(s.tag_file, 5, 0, &tag_events);
  TAG_validate_world(false);

  // Special tags: the file and map of an earlier run are forgotten unread, even where this run
  // hands out the same addresses; this run's file numbers from 1.
  OM__set_tag_data_manager_id(dm);
  s.special_tag = OM_ask_special_tag(s.object);
  EXPECT_EQ(1u, TAG_ask_sub_file_id_of_tag(s.special_tag));
  EXPECT_EQ((void*)s.object, TAG_ask_pointer_of_tag(s.special_tag));
  EXPECT_EQ(s.special_tag, OM_ask_special_tag(s.object));

  // Tag-file groups: the earlier run's are gone, and its group pointer is refused unread.
  if (earlier != nullptr) {
    EXPECT_EQ(nullptr, TAG_ask_group_of_name("life"));
    EXPECT_NE(0, caught([&] { TAG_ask_group_name(earlier->group); }).code);
  }
  for (int i = 0; i < 100; ++i) TAG_establish_group(("life " + std::to_string(i)).c_str());
  s.group = TAG_establish_group("life");
  TAG_set_group_of_file(s.tag_file, s.group);
  int group_files = 0;
  TAG_ask_files_in_group(s.group, &group_files, nullptr);
  EXPECT_EQ(1, group_files);
  EXPECT_EQ(s.group, TAG_ask_group_of_tag(s.tag));

  // The stub module's walk cursor and stub-created event record: an earlier run's are forgotten
  // unread (a kept cursor would be followed into the ended run, a kept record refuse this one).
  EXPECT_EQ(nullptr, OM__next_inter_file_stub());
  OM__log_if_unlogged((OM_object_s*)s.world);
  s.world->inter_file_stubs = s.cell;
  EXPECT_EQ((void*)s.cell, (void*)OM__first_inter_file_stub());
  OM__register_stub_created_event(s.tag_file, life_stub_created, nullptr);

  expect_fills_kept(others);
  EXPECT_EQ(0, SM_validate_all());
  return s;
}

// While no storage manager runs, what a module kept must answer without a fault.
void use_while_stopped(const Session& s) {
  EXPECT_EQ(nullptr, OM_ask_world());
  OM__delete_object(nullptr);  // the deletion list of the ended run is not read
  EXPECT_EQ(0, OM_ask_number_of_classes());
  OM__initialise_loaded_classes();  // the cell of the ended run is not read
  EXPECT_EQ(-4, CONV_ask_min_class_id());
  EXPECT_FALSE(CONV_valid_class_id(-5));
  EXPECT_EQ(0, CONV__count_schema_pairs());
  CONV_schemas_loaded(false);  // the pairs of the ended run are not read
  EXPECT_EQ(580039, caught([] { OM_ask_attribute_p(testkit::om::kPlain, 1); }).code);
  EXPECT_EQ(0, OM__superclass_vector_count(testkit::om::kRich));
  EXPECT_EQ(580039, caught([] { OM_is_subclass(testkit::om::kRich, testkit::om::kPlain); }).code);
  EXPECT_FALSE(OM_valid_pointer(s.world));
  EXPECT_EQ(nullptr, TAG_ask_pointer_of_tag(s.tag));
  EXPECT_FALSE(TAG_allocated_tag(s.tag));
  EXPECT_EQ(0, TAG_ask_registered_data_mgrs());
  EXPECT_EQ(0, TAG_ask_watch_activity_of_tag(1));
  EXPECT_NE(0, caught([] { TAG_register_data_manager("LF", TAG_file, TAG_id_type_b); }).code);
  EXPECT_NE(0, caught([&] { TAG_ask_num_tags_in_file(s.tag_file); }).code);
  tag_events = 0;
  TAG_before_replace_pointer(s.tag);  // the callbacks of the ended run are gone
  TAG_after_replace_pointer(s.tag);
  EXPECT_EQ(0, tag_events);
  EXPECT_FALSE(OM_valid_pointer(s.object));
  OM_delete_special_tag(s.object);  // the map of the ended run is not read
  EXPECT_NE(0, caught([&] { OM_ask_special_tag(s.object); }).code);
  EXPECT_FALSE(OM__is_in_stub_space(s.cell));
  EXPECT_EQ(OM__code_not_initialised, caught([] { OM__alloc_in_main_area(8); }).code);
  EXPECT_EQ(OM__code_not_initialised, caught([&] { OM__free(s.object, 100, false); }).code);
  EXPECT_EQ(0, OM_check_storage());
  EXPECT_FALSE(OM_is_valid_undo_mark(s.om_mark));
  EXPECT_EQ(-1, OM_ask_latest_undo_mark());
  EXPECT_FALSE(OM_undo(s.om_mark));
  EXPECT_TRUE(OM_is_at_undo_mark());
  EXPECT_EQ(OM__code_no_such_mark, caught([&] { OM_remove_undo_mark(s.om_mark); }).code);
  EXPECT_FALSE(testkit::exists(s.om_mark_directory)) << "the mark files went with their run";
  EXPECT_EQ(nullptr, OM_lookup_function("life"));
  EXPECT_EQ(OM__code_not_initialised, caught([] { OM_declare_function("life", life_function); }).code);
  EXPECT_EQ(nullptr, ERROR_decode(990001));
  EXPECT_EQ(nullptr, ERROR_decode(780006));
  EXPECT_EQ(nullptr, OM__ask_class_checkers(testkit::om::kPlain));
  EXPECT_EQ(nullptr, TAG_ask_group_of_name("life"));
  EXPECT_NE(0, caught([&] { TAG_ask_group_name(s.group); }).code);
  EXPECT_EQ(CALLBACK_err_invalid_reason, caught([&] { CALLBACK_call_list(s.reason, nullptr); }).code);
  EXPECT_EQ(CALLBACK_err_invalid_registration,
            caught([&] { CALLBACK_remove_function(s.registration); }).code);
  EXPECT_EQ(CLOCK_err_invalid_timer, caught([&] { CLOCK_start_timer(s.timer); }).code);
  EXPECT_EQ(nullptr, ENV_translate_variable("LIFE_VARIABLE"));
  EXPECT_EQ(0, LDR_ask_image_count(LDR_MODE_ANY));
  EXPECT_EQ(nullptr, LDR_find_image_by_name(maths_library, LDR_MODE_ANY));
  EXPECT_EQ(nullptr, LDR_find_symbol_tol(s.image, "cos"));
  EXPECT_STREQ("OK", NLM_translate_string("OK", nullptr));
  EXPECT_NE(0, caught([] { TEXT_create_string("nowhere"); }).code);
  EXPECT_EQ(RT_HASH_err_not_initialised,
            caught([] {
              RT_HASH_create_table(RT_HASH_key_int, RT_HASH_data_int, nullptr, nullptr, nullptr,
                                   4, 1);
            }).code);
}

enum class Stop { callback, undo, storage_manager };

struct Order {
  const char* name;
  std::vector<Stop> stops;
  int checking_level;
};

void stop(Stop which) {
  switch (which) {
    case Stop::callback:
      CALLBACK_exit();
      return;
    case Stop::undo:
      UNDO_exit_module();
      return;
    case Stop::storage_manager:
      SM_exit_module();
      return;
  }
}

void PrintTo(const Order& order, std::ostream* os) { *os << order.name; }

class Lifecycle : public ::testing::TestWithParam<Order> {};

TEST_P(Lifecycle, EveryModuleStartsAfreshAfterTheStorageManagerStops) {
  const Order& order = GetParam();
  FILE* log = std::tmpfile();
  ERROR__set_log_stream(log);
  MACH_init_module();
  MACH__checking_level = order.checking_level;
  testkit::TempDir dir("lifecycle");
  testkit::spit(dir.path("life.env"), "LIFE_VARIABLE=alive\n");
  setenv("ZRII_LIB_PATH", ZRXML_LIB_DIR, 1);

  const Session first = start_and_use(dir, nullptr);
  for (Stop s : order.stops) stop(s);
  EXPECT_EQ(SM_err_not_initialised, SM_validate_all());
  use_while_stopped(first);

  const Session second = start_and_use(dir, &first);
  for (Stop s : order.stops) stop(s);
  use_while_stopped(second);

  // A last start lets go of what the file interface still held of the second run; the XML
  // binder has nothing of it left to release.
  SM_init_module();
  EXPECT_EQ(0, caught([] { ZRXML_exit(); }).code);
  int chan = second.chan;
  caught([&] { CFI_close_file(&chan, 0); });
  EXPECT_NE(0, caught([&] { CFI_close_storage(second.storage); }).code);
  SM_exit_module();

  OM__set_class_hooks(nullptr);
  testkit::om::clear_fixture_world();
  unsetenv("ZRII_LIB_PATH");
  MACH__checking_level = 0;
  ERROR__set_log_stream(nullptr);
  std::fclose(log);
}

// The last stop is SM_exit_module's, or undo's SM_exit; callbacks stop before, between or
// after them; with checking the modules keep more (counting lists, tracking pools, tokens).
INSTANTIATE_TEST_SUITE_P(
    Orders, Lifecycle,
    ::testing::Values(
        Order{"UndoThenStorageManager", {Stop::undo, Stop::storage_manager}, 0},
        Order{"StorageManagerThenUndo", {Stop::storage_manager, Stop::undo}, 0},
        Order{"CallbacksFirst", {Stop::callback, Stop::undo, Stop::storage_manager}, 0},
        Order{"CallbacksLast", {Stop::storage_manager, Stop::undo, Stop::callback}, 0},
        Order{"CallbacksBetween", {Stop::undo, Stop::callback, Stop::storage_manager}, 1},
        Order{"CheckedStorageManagerThenUndo", {Stop::storage_manager, Stop::undo}, 1},
        Order{"CheckedUndoThenStorageManager", {Stop::undo, Stop::storage_manager}, 1}),
    [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.name); });

// The reader's list of transient schemas declared saved lies in the storage manager's
// persistent area: a stop forgets it, and the next run neither reads nor frees it.
TEST(ObjectManagerLifecycle, TransientSchemasDeclaredSavedGoWithTheStorageManager) {
  SM_init_module();
  OM_transient_schema_saved("LIFE");
  EXPECT_EQ(0, OM__adjust_schema_version("LIFE", 0));
  SM_exit_module();
  ASSERT_EQ(SM_err_not_initialised, SM_validate_all());
  SM_init_module();
  const std::vector<Filled> others = allocate_filled();
  EXPECT_EQ(1, OM__adjust_schema_version("LIFE", 0));
  for (int i = 0; i < 12; ++i) OM_transient_schema_saved(("AGAIN" + std::to_string(i)).c_str());
  EXPECT_EQ(0, OM__adjust_schema_version("AGAIN11", 0));
  for (const Filled& b : others)
    for (size_t i = 0; i < b.n; ++i) ASSERT_EQ(b.fill, b.p[i]) << b.n;
  EXPECT_EQ(0, SM_validate_all());
  SM_exit_module();
}

// The object manager's boot keeps what it set up in the storage manager it started: when that
// stops under a booted object manager, the boot's state goes with it, a shutdown then has nothing
// to stop, and the next boot starts afresh.
TEST(ObjectManagerLifecycle, ABootAfterTheStorageManagerStoppedStartsAfresh) {
  FILE* log = std::tmpfile();
  ERROR__set_log_stream(log);
  MACH_init_module();
  OM__set_class_hooks(nullptr);
  testkit::om::boot_meta_world();
  ASSERT_EQ(2, OM__ask_boot_state());
  EXPECT_NE(nullptr, OM_add_can_update_obj_cb(count_call, &callback_calls));
  const unsigned meta_tag = OM_ask_object_tag(OM_ask_class_of_class_id(OM_class_c));
  // The back-pointer manager keeps its module root and watch list across calls.
  BPM_watch_object((OM_object_s*)OM_ask_class_of_class_id(OM_class_c), 0x30);

  // A host that stops undo and the storage manager out of turn.
  for (int i = 0; i < 10 && SM_validate_all() != SM_err_not_initialised; ++i) {
    UNDO_exit_module();
    SM_exit_module();
  }
  ASSERT_EQ(SM_err_not_initialised, SM_validate_all());
  EXPECT_EQ(0, OM__ask_boot_state());
  EXPECT_EQ(nullptr, OM_ask_world());
  EXPECT_EQ(0, OM__can_update_object_reason());
  EXPECT_EQ(0, OM_ask_tag_data_manager_id());
  EXPECT_EQ(nullptr, TAG_ask_pointer_of_tag(meta_tag));
  OM_shutdown_module();  // nothing of the ended run is stopped again
  EXPECT_EQ(SM_err_not_initialised, SM_validate_all());

  testkit::om::boot_meta_world();
  EXPECT_EQ(2, OM__ask_boot_state());
  ASSERT_NE(nullptr, OM_ask_world());
  // The meta schema's 88 class ids and the back-pointer manager's 3.
  EXPECT_EQ(91, OM_ask_number_of_classes());
  EXPECT_EQ(2, OM__can_update_object_reason());
  EXPECT_NE(0, OM_ask_tag_data_manager_id());
  for (int code : {580001, 620002, 780006})
    EXPECT_NE(nullptr, ERROR_decode(code)) << code;
  EXPECT_NE(0u, OM_ask_object_tag(OM_ask_class_of_class_id(OM_class_c)));
  int watched = -1;
  OM_object_s** watched_objects = nullptr;
  int* watched_flags = nullptr;
  BPM_list_watched_objects(&watched, &watched_objects, &watched_flags);
  EXPECT_EQ(0, watched) << "the watch list went with the ended run";
  EXPECT_TRUE(OM_valid_pointer(BPM__ask_module_root()));
  BPM_check_structures();
  EXPECT_EQ(0, SM_validate_all());
  OM_shutdown_module();
  // The shutdown stopped the storage manager that the boot started.
  EXPECT_EQ(SM_err_not_initialised, SM_validate_all());

  ERROR__set_log_stream(nullptr);
  std::fclose(log);
}

// The object manager's start keeps its schemas in the world the boot made: when the storage
// manager stops under a started object manager, the next start makes them again.
TEST(ObjectManagerLifecycle, AStartAfterTheStorageManagerStoppedStartsAfresh) {
  FILE* log = std::tmpfile();
  ERROR__set_log_stream(log);
  MACH_init_module();
  OM__set_class_hooks(nullptr);
  testkit::om::boot_meta_world();
  OM_init_module();
  ASSERT_GT(OM_hash_set_c, 0);
  const int hash_set = OM_hash_set_c;
  const int reason = OM__ask_rog_reason();
  EXPECT_GT(reason, 0);

  // A host that stops undo and the storage manager out of turn.
  for (int i = 0; i < 10 && SM_validate_all() != SM_err_not_initialised; ++i) {
    UNDO_exit_module();
    SM_exit_module();
  }
  ASSERT_EQ(SM_err_not_initialised, SM_validate_all());
  EXPECT_EQ(0, OM__ask_boot_state());
  OM_exit_module();  // nothing of the ended run is stopped again
  EXPECT_EQ(SM_err_not_initialised, SM_validate_all());

  OM_init_module();
  EXPECT_EQ(2, OM__ask_boot_state());
  EXPECT_NE(nullptr, OM_lookup_schema("OM_BASIC", 8));
  EXPECT_NE(nullptr, OM_lookup_schema("OM_maps", 11));
  EXPECT_EQ(hash_set, OM_hash_set_c);
  EXPECT_EQ(OM_lookup_class("OM_tag_int_map"), OM_tag_int_map_c);
  EXPECT_EQ(reason, OM__ask_rog_reason());
  EXPECT_EQ(0, SM_validate_all());
  OM_exit_module();
  // The stop stopped the storage manager that the start started, and the ids went with it.
  EXPECT_EQ(SM_err_not_initialised, SM_validate_all());
  EXPECT_EQ(0, OM_hash_set_c);

  ERROR__set_log_stream(nullptr);
  std::fclose(log);
}

// The quick-access module's root and file maps are objects of the heap of one storage-manager
// run: after a stop the module answers as not started and a new start makes a new root.
TEST(QuickAccessLifecycle, AStartAfterTheStorageManagerStoppedMakesANewModuleRoot) {
  FILE* log = std::tmpfile();
  ERROR__set_log_stream(log);
  MACH_init_module();
  OM__set_class_hooks(nullptr);
  testkit::TempDir dir("qaflife");
  setenv("ZRII_QAF_TMP_DIR", dir.name().c_str(), 1);
  QAF__forget_temp_dir();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    SM_init_module();
    ASSERT_EQ(0, CFI_initialize());
    testkit::om::boot_meta_world();
    OM_init_module();
    EXPECT_EQ(nullptr, QAF_ask_module_root());
    QAF_init_module_zr();
    ASSERT_NE(nullptr, QAF_ask_module_root());
    const std::string part = dir.path("life.prt");
    EXPECT_EQ(nullptr, QAF__ask_file_map(part.c_str(), false, nullptr));
    EXPECT_NE(nullptr, QAF__ask_file_map(part.c_str(), true, nullptr));
    EXPECT_EQ(0, SM_validate_all());
    for (int i = 0; i < 10 && SM_validate_all() != SM_err_not_initialised; ++i) {
      UNDO_exit_module();
      SM_exit_module();
    }
    ASSERT_EQ(SM_err_not_initialised, SM_validate_all());
    EXPECT_EQ(nullptr, QAF_ask_module_root());
    EXPECT_FALSE(QAF__is_started());
    OM_exit_module();
  }
  unsetenv("ZRII_QAF_TMP_DIR");
  QAF__forget_temp_dir();
  ERROR__set_log_stream(nullptr);
  std::fclose(log);
}

}  // namespace
