// The schema "QAF" 0, the module root with its registry of file maps and its open-folder
// groups, the abstract folder, the start in a host and the error table.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_class_queries.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/qaf/qaf_testutil.h"
#include "testkit/files.h"

namespace {

using qaf_test::QafTest;

// Added to a row's n to give the object id the tests expect: n = 6 for QAF_file_folders gives
// 0x80000006. The ids are fixed, so a changed n is a changed id and not just a new order.
constexpr unsigned kHigh = 0x80000000u;

// The id is held as a pointer because the table is built before the fixture runs; the variable is
// read only inside the test, when the module has filled it in.
struct ClassRow {
  const int* id;
  const char* name;
  const char* superclass;
  // Compared after masking with 0x1001, so a row speaks for these two bits only and other property
  // bits may differ unnoticed.
  int properties;
  unsigned n;
};

// The n values here run from 0 to 6 and those of kAttributes from 7 to 28, with no number used
// twice: classes and attributes draw on one numbering, and a new row needs a number that is free
// in both tables.
const ClassRow kClasses[] = {
    {&QAF_file_folders_c, "QAF_file_folders", "OM_methodic_object", 0x1000, 6},
    {&QAF_ss_node_c, "QAF_ss_node", "OM_methodic_object", 0x1000, 5},
    {&QAF_file_map_c, "QAF_file_map", "OM_methodic_object", 0x1000, 4},
    {&QAF_folder_c, "QAF_folder", "OM_methodic_object", 0x1001, 1},
    {&QAF_sstg_folder_c, "QAF_sstg_folder", "QAF_folder", 0x1000, 3},
    {&QAF_external_folder_c, "QAF_external_folder", "QAF_folder", 0x1000, 2},
    {&QAF_module_root_c, "QAF_module_root", "OM_tagged_object", 0x1000, 0},
};

// A row is keyed by class and name together, since a name can recur. "filename" stands in three
// classes with one attribute id, ATT_filename__QAF2067, yet has three object ids, from n = 27, 19
// and 9.
struct AttributeRow {
  const char* klass;
  const char* name;
  const int* variable;
  int type;
  bool array;
  // Null for a row whose attribute must report no pointer classes, which includes the
  // OM_u_pointer_type rows; the OM_pointer_type rows name exactly one class.
  const char* pointer_class;
  unsigned n;
};

const AttributeRow kAttributes[] = {
    {"QAF_file_folders", "filename", &ATT_filename__QAF2067, OM_string_type, false, nullptr, 27},
    {"QAF_file_folders", "folders", &ATT_folders__QAF3641, OM_pointer_type, true, "QAF_folder", 28},
    {"QAF_ss_node", "storename", &ATT_storename__QAF888, OM_string_type, false, nullptr, 22},
    {"QAF_ss_node", "status", &ATT_status__QAF8550, OM_int_type, false, nullptr, 23},
    {"QAF_ss_node", "next", &ATT_next__QAF2115, OM_pointer_type, false, "QAF_ss_node", 24},
    {"QAF_ss_node", "children", &ATT_children__QAF9059, OM_pointer_type, false, "QAF_ss_node", 25},
    {"QAF_ss_node", "parent", &ATT_parent__QAF7938, OM_pointer_type, false, "QAF_ss_node", 26},
    {"QAF_file_map", "filename", &ATT_filename__QAF2067, OM_string_type, false, nullptr, 19},
    {"QAF_file_map", "temp_filename", &ATT_temp_filename__QAF682, OM_string_type, false, nullptr, 20},
    {"QAF_file_map", "root", &ATT_root__QAF7894, OM_pointer_type, false, "QAF_ss_node", 21},
    {"QAF_sstg_folder", "stream", &ATT_stream__QAF1680, OM_u_pointer_type, false, nullptr, 15},
    {"QAF_sstg_folder", "path_storages", &ATT_path_storages__QAF4286, OM_u_pointer_type, true, nullptr, 16},
    {"QAF_sstg_folder", "from_db", &ATT_from_db__QAF7063, OM_logical_type, false, nullptr, 17},
    {"QAF_sstg_folder", "hijacked", &ATT_hijacked__QAF8975, OM_logical_type, false, nullptr, 18},
    {"QAF_external_folder", "ext_filename", &ATT_ext_filename__QAF4629, OM_string_type, false, nullptr, 14},
    {"QAF_folder", "filename", &ATT_filename__QAF2067, OM_string_type, false, nullptr, 9},
    {"QAF_folder", "temp_filename", &ATT_temp_filename__QAF682, OM_string_type, false, nullptr, 10},
    {"QAF_folder", "location", &ATT_location__QAF2845, OM_string_type, false, nullptr, 11},
    {"QAF_folder", "mode", &ATT_mode__QAF9167, OM_string_type, false, nullptr, 12},
    {"QAF_folder", "is_new", &ATT_is_new__QAF3871, OM_logical_type, false, nullptr, 13},
    {"QAF_module_root", "file_maps", &ATT_file_maps__QAF982, OM_pointer_type, false, "OM_string_object_map", 7},
    {"QAF_module_root", "open_file_folders", &ATT_open_file_folders__QAF6471, OM_pointer_type, true, "QAF_file_folders", 8},
};

TEST_F(QafTest, EveryClassHasItsSuperclassPropertiesAndFixedObjectId) {
  ASSERT_NE(nullptr, OM_lookup_schema("QAF", 0));
  for (const ClassRow& row : kClasses) {
    SCOPED_TRACE(row.name);
    const int id = OM_lookup_class(row.name);
    ASSERT_GT(id, 0);
    EXPECT_EQ(id, *row.id);
    int n = 0;
    int* supers = nullptr;
    OM_ask_direct_superclasses(id, &n, &supers);
    // Stops the test before supers[0] is read from an array that might be empty.
    ASSERT_EQ(1, n);
    EXPECT_STREQ(row.superclass, OM_ask_class_name(supers[0]));
    SM_free(supers);
    const OM_class_s* klass = OM_ask_class_of_class_id(id);
    EXPECT_EQ(row.properties, klass->properties & 0x1001);
    EXPECT_EQ(kHigh + row.n, OM_ask_object_id_of_object(klass));
  }
}

TEST_F(QafTest, EveryAttributeIsTransientWithItsTypeShapePointerClassAndObjectId) {
  for (const AttributeRow& row : kAttributes) {
    SCOPED_TRACE(std::string(row.klass) + "." + row.name);
    const int class_id = OM_lookup_class(row.klass);
    const int id = OM_lookup_attribute(row.name);
    ASSERT_GT(class_id, 0);
    EXPECT_EQ(id, *row.variable);
    EXPECT_EQ(class_id, OM_ask_defining_class_of_att(class_id, id));
    EXPECT_EQ(row.type, OM_ask_attribute_type(class_id, id));
    EXPECT_EQ(1, OM_ask_attribute_properties(class_id, id) & 1);
    // Starts at a value that neither branch below accepts, so a query that leaves it unwritten
    // fails for arrays and scalars alike.
    int n_dims = -2;
    int* dims = nullptr;
    OM_ask_array_description(class_id, id, &n_dims, &dims);
    if (row.array) {
      ASSERT_EQ(1, n_dims);
      // An array attribute has one dimension, given as -1 and not as a fixed length;
      // open_file_folders, for one, holds between zero and two groups in the group test below.
      EXPECT_EQ(-1, dims[0]);
    } else {
      EXPECT_EQ(0, n_dims);
    }
    SM_free(dims);
    int n = -1;
    int* classes = nullptr;
    OM_ask_pointer_classes(class_id, id, &n, &classes);
    if (row.pointer_class == nullptr) {
      EXPECT_EQ(0, n);
    } else {
      ASSERT_EQ(1, n);
      EXPECT_STREQ(row.pointer_class, OM_ask_class_name(classes[0]));
    }
    SM_free(classes);
    EXPECT_EQ(kHigh + row.n, OM_ask_object_id_of_attribute(class_id, id));
  }
  // The inherited names the module keeps ids of.
  EXPECT_EQ(OM_lookup_attribute("isa"), ATT_isa__QAF9747);
  EXPECT_EQ(OM_lookup_attribute("om_method_descriptor"), ATT_om_method_descript__QAF6512);
  EXPECT_EQ(OM_lookup_attribute("tag"), ATT_tag__QAF7286);
}

// The fixture has already set up the schema, so both calls here are repeats. They must hand back
// the existing schema, and the unchanged class count shows that no class was defined again.
TEST_F(QafTest, InitSchemaTwiceCreatesNothing) {
  const int classes = OM_ask_number_of_classes();
  EXPECT_EQ(OM_lookup_schema("QAF", 0), QAF_init_schema());
  EXPECT_EQ(OM_lookup_schema("QAF", 0), QAF_boot_schema());
  EXPECT_EQ(classes, OM_ask_number_of_classes());
  QAF_init_ids();
  EXPECT_EQ(OM_lookup_class("QAF_ss_node"), QAF_ss_node_c);
}

TEST_F(QafTest, TheModuleRootIsTheRootObjectOfItsTagFileAndAStartTwiceMakesNoOther) {
  QAF_module_root_s* root = QAF_ask_module_root();
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(QAF_module_root_c, root->isa);
  // Returns early because the module counts as started, so the root pointer taken above must still
  // be the current one.
  QAF_init_module_zr();
  EXPECT_EQ(root, QAF_ask_module_root());
}

// Each folder kind has its own table; the abstract folder's methods raise, naming the object.
TEST_F(QafTest, TheFolderKindsHaveTablesOfTheirOwnAndTheAbstractFoldersMethodsRaise) {
  EXPECT_NE(OM_ask_class_descriptor(QAF_folder_c), OM_ask_class_descriptor(QAF_sstg_folder_c));
  EXPECT_NE(OM_ask_class_descriptor(QAF_folder_c), OM_ask_class_descriptor(QAF_external_folder_c));
  EXPECT_NE(OM_ask_class_descriptor(QAF_sstg_folder_c), OM_ask_class_descriptor(QAF_external_folder_c));
  // A concrete folder is made to be passed to the abstract table: the raised message must name the
  // object's own class, QAF_sstg_folder, and not the class whose table was used.
  QAF_folder_s* folder = OM_create_object(QAF_sstg_folder_c);
  QAF__folder_init(folder, "a.prt", "a.prt", "images/preview", "R");
  EXPECT_STREQ("images/preview", QAF__folder_location(folder));
  EXPECT_STREQ("a.prt", QAF__folder_temp_filename(folder));
  // Initialising a folder opens nothing, so it has no root storage yet.
  EXPECT_EQ(nullptr, QAF__folder_root_storage(folder));
  EXPECT_FALSE(QAF__folder_hijacked(folder));
  char where[32];
  // Builds the object's address in the form the message uses, to show that the error names this
  // very folder.
  std::snprintf(where, sizeof where, "&%p", (void*)folder);
  // Taking the table from QAF_folder itself bypasses the overrides that a call through the object
  // would reach.
  const OM_method_descriptor_s* d = OM_ask_class_descriptor(QAF_folder_c);
  struct Case {
    const char* method;
    std::function<void()> call;
  } cases[] = {
      {"close_folder",
       [&] {
         using Fn = int (*)(void*);
         // The methods array starts at slot 8, so slot 8 is methods[0]. Fn must match the method's
         // real signature, as the call goes through a cast that the compiler can't check.
         kelp::om::slot_as<Fn>(d->methods[QAF__folder_slot(QAF__folder_close_folder) - 8])(folder);
       }},
      {"write_data",
       [&] {
         using Fn = int (*)(void*, int, const void*, bool);
         kelp::om::slot_as<Fn>(d->methods[QAF__folder_slot(QAF__folder_write_data) - 8])(folder, 1, "x", false);
       }},
      {"read_data",
       [&] {
         int n = 0;
         char* data = nullptr;
         using Fn = int (*)(void*, int*, char**);
         kelp::om::slot_as<Fn>(d->methods[QAF__folder_slot(QAF__folder_read_data) - 8])(folder, &n, &data);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const testkit::Raised r = testkit::raised(c.call);
    EXPECT_EQ(ERROR_code_internal, r.code);
    // Searched for within the message, so other text may surround it.
    const std::string want = std::string("Attempt to invoke abstract method ") + c.method +
                             " on QAF_sstg_folder " + where;
    EXPECT_NE(std::string::npos, r.message.find(want)) << r.message;
  }
}

// ---- Open-folder groups ----

QAF_folder_s* make_folder(const char* storage_file, const char* location) {
  // The part name is the same for every folder made here; only the storage file differs, and that
  // is what the groups are keyed by.
  QAF_folder_s* folder = OM_create_object(QAF_sstg_folder_c);
  QAF__folder_init(folder, "part.prt", storage_file, location, "R");
  return folder;
}

// Follows the groups through their whole life: four adds of three folders give two groups,
// "one.prt" with a and b and "two.prt" with c. A group stays while it has a folder and is dropped
// from the root's array with its last one.
TEST_F(QafTest, FoldersOfOneStorageFileShareOneGroupThatGoesWithTheLastFolder) {
  QAF_module_root_s* root = QAF_ask_module_root();
  QAF_folder_s* a = make_folder("one.prt", "images/gif");
  QAF_folder_s* b = make_folder("one.prt", "images/preview");
  QAF_folder_s* c = make_folder("two.prt", "qafmetadata");
  QAF__root_add_open_folder(root, a);
  QAF__root_add_open_folder(root, b);
  QAF__root_add_open_folder(root, a);  // held already: unchanged
  QAF__root_add_open_folder(root, c);
  EXPECT_EQ(2, OM_ask_array_length(root, ATT_open_file_folders__QAF6471, 0, nullptr));
  QAF_folder_s** folders = nullptr;
  // The folders come back in the order they were added, in an array the caller frees.
  ASSERT_EQ(2, QAF__root_ask_open_folders(root, "one.prt", &folders));
  EXPECT_EQ(a, folders[0]);
  EXPECT_EQ(b, folders[1]);
  SM_free(folders);
  bool closable = false;
  // These folders were only initialised, so there is no open storage to share. The flag is set to
  // false beforehand to prove that the call writes it.
  EXPECT_EQ(nullptr, QAF__root_ask_shared_storage_file(root, "one.prt", &closable));
  EXPECT_TRUE(closable);
  closable = false;
  // A storage file with no group gets the same answer as one whose folders hold no storage.
  EXPECT_EQ(nullptr, QAF__root_ask_shared_storage_file(root, "none.prt", &closable));
  EXPECT_TRUE(closable);
  // Starts as true so that the false expected below must come from the call.
  bool writable = true;
  EXPECT_EQ(nullptr, QAF__root_ask_open_stream(root, "one.prt", "images/gif", &writable));
  EXPECT_FALSE(writable);
  QAF__root_remove_open_folder(root, a);
  // With a null array argument the call gives the count alone.
  EXPECT_EQ(1, QAF__root_ask_open_folders(root, "one.prt", nullptr));
  QAF__root_remove_open_folder(root, b);
  // Still holds the array freed above, so it is cleared before the next query, which must leave it
  // null when there are no folders.
  folders = nullptr;
  EXPECT_EQ(0, QAF__root_ask_open_folders(root, "one.prt", &folders));
  EXPECT_EQ(nullptr, folders);
  EXPECT_EQ(1, OM_ask_array_length(root, ATT_open_file_folders__QAF6471, 0, nullptr));
  QAF__root_remove_open_folder(root, c);
  EXPECT_EQ(0, OM_ask_array_length(root, ATT_open_file_folders__QAF6471, 0, nullptr));
}

// ---- Start and errors ----

TEST_F(QafTest, TheErrorTableHasTheSystemsTexts) {
  const std::pair<int, const char*> rows[] = {
      {3315000, "Part file is not structured storage."},
      {3315002, "Folder does not exist in file."},
      {3315008, "Direct editting of quick access data is not supported for Velt parts."},
      {3315009, "Invalid temporary directory."},
      {3315012, "Failed to import quick access data into Velt."},
      {3315013, "Locked attributes cannot be edited."},
      {3315014, "Failed to create quick access named reference file."},
  };
  for (const auto& [code, text] : rows) EXPECT_STREQ(text, QAF_decode_error(code)) << code;
  // The first code after the table's last entry, 3315014, has no text.
  EXPECT_EQ(nullptr, QAF_decode_error(3315015));
  // Decoding is passed on to the error module, so codes of other modules get their texts here too.
  EXPECT_STREQ(ERROR_decode(1020001), QAF_decode_error(1020001));
}

class NoTerminateReason : public QafTest {
 protected:
  // Set in the constructor because gtest runs it before SetUp, so the setting is in place when the
  // fixture starts.
  NoTerminateReason() { with_terminate_reason_ = false; }
};

// The start makes the root and registers the error table before it looks for the reason. A missing
// reason therefore costs only the clean-up callback and leaves a note in the log.
TEST_F(NoTerminateReason, AHostWithoutTheReasonGetsANoteAndAStartedModule) {
  EXPECT_NE(nullptr, QAF_ask_module_root());
  EXPECT_TRUE(QAF__is_started());
  EXPECT_NE(std::string::npos, log_text().find("ZRII: terminate")) << log_text();
  EXPECT_STREQ("Invalid mode parameter.", QAF_decode_error(3315005));
}

TEST_F(QafTest, TheTerminateReasonDeletesTransactionFilesAndKeepsTheMaps) {
  QAF_file_map_s* a = QAF__ask_file_map(path("a.prt").c_str(), true, nullptr);
  QAF_file_map_s* b = QAF__ask_file_map(path("b.prt").c_str(), true, nullptr);
  // Copied into strings so the names can still be checked after the callback has run.
  const std::string ta = QAF__file_map_temp_filename(a), tb = QAF__file_map_temp_filename(b);
  // One transaction file gets data and the other stays as its map made it, so deletion is checked
  // for both.
  testkit::spit(ta, "data");
  ASSERT_TRUE(testkit::exists(tb));
  // Fires the reason by hand, as a host does when it ends; this runs the function that the start
  // added to it.
  CALLBACK_call_list(CALLBACK_ask_reason_number("ZRII: terminate"), nullptr);
  EXPECT_FALSE(testkit::exists(ta));
  EXPECT_FALSE(testkit::exists(tb));
  // Asked without leave to create, so getting the same pointer back shows that the map outlived
  // its file.
  EXPECT_EQ(a, QAF__ask_file_map(path("a.prt").c_str(), false, nullptr));
}

}  // namespace
