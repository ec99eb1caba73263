// For the tests that read sets and maps from files of the independent object-file writer
// (testkit/omfile/collections.h): a map-test world with the back-pointer manager and the things
// of collection files, and a read of one collection file from memory.
#ifndef KELP_OM_MAPS_OM_MAP_FILE_TEST_UTIL_H
#define KELP_OM_MAPS_OM_MAP_FILE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kelp/bpm/bpm.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/maps/om_map_test_util.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/record_schema.h"
#include "testkit/omfile/collections.h"

namespace om_map_test {

namespace of = testkit::omfile;

class MapFileTest : public MapTest {
 protected:
  void SetUp() override {
    MapTest::SetUp();
    BPM_init_module();
    const testkit::om::CollectionThings things = testkit::om::make_collection_things();
    mf_n_ = things.n;
    io_ = std::make_unique<testkit::om::MemoryIo>();
  }
  void TearDown() override {
    io_.reset();
    BPM_exit_module();
    MapTest::TearDown();
  }

  // Reads the collection's file; the read collection, or NULL when the read raised (*r says what).
  OM_object_s* read(const of::Collection& c, testkit::Raised* r = nullptr) {
    // A file of its own for each read: a tag file's name is taken once.
    const std::string name = "part " + std::to_string(++reads_);
    io_->add(name, of::collection_file(c).finish());
    file_read_ = TAG_create_file(OM_ask_tag_data_manager_id(), name.c_str());
    TAG_set_load_state_of_file_id(file_read_, TAG_file_not_loaded);
    const testkit::Raised raised = testkit::raised([&] { OM_read_file(file_read_, name.c_str()); });
    if (r != nullptr) *r = raised;
    EXPECT_TRUE(r != nullptr || raised.code == 0) << raised.code << " " << raised.message;
    return raised.code == 0 ? collection() : nullptr;
  }
  // The collection of the last file read: by its sub-file id, or as its root's file head when
  // its class is not tagged.
  OM_object_s* collection() const {
    if (OM_object_s* tagged = object(of::kCollectionId)) return tagged;
    for (OM_root_object_s* r = OM_next_root_object(nullptr); r != nullptr; r = OM_next_root_object(r))
      if (OM_ask_root_object_file_id(r) == file_read_) return (OM_object_s*)OM_ask_file_head(r);
    return nullptr;
  }
  // A part read in steps: its root object, then the collection alone, while the objects it names
  // are stubs; read_remaining() reads the rest. The collection after the first steps.
  OM_object_s* read_collection_first(const of::Collection& c) {
    const std::string name = "steps " + std::to_string(++reads_);
    io_->add(name, of::collection_file(c).finish());
    file_read_ = TAG_create_file(OM_ask_tag_data_manager_id(), name.c_str());
    TAG_set_load_state_of_file_id(file_read_, TAG_file_not_loaded);
    const int classes[] = {OM_root_object_c};
    int n = 0;
    OM_object_s** objects = nullptr;
    OM_read_file_by_class(nullptr, file_read_, name.c_str(), -1, classes, 0x19, &n, &objects);
    SM_free(objects);
    root_read_ = nullptr;
    for (OM_root_object_s* r = OM_next_root_object(nullptr); r != nullptr; r = OM_next_root_object(r))
      if (OM_ask_root_object_file_id(r) == file_read_) root_read_ = r;
    EXPECT_NE(root_read_, nullptr);
    if (root_read_ == nullptr) return nullptr;
    unsigned tag = TAG_ask_tag_of_handle_info_tol(file_read_, of::kCollectionId, 0);
    OM_selective_read_objects_with_option(root_read_, file_read_, 1, &tag, nullptr, nullptr, 0x18);
    return object(of::kCollectionId);
  }
  void read_remaining() { OM_read_remaining_objects(root_read_, file_read_); }
  OM_object_s* object(int32_t sub_file_id) const {
    const unsigned tag = TAG_ask_tag_of_handle_info_tol(file_read_, (unsigned)sub_file_id, 0);
    return tag != 0 ? (OM_object_s*)TAG_ask_pointer_of_tag(tag) : nullptr;
  }
  OM_object_s* read_thing(int i) const { return object(of::thing_id(i)); }
  unsigned read_thing_tag(int i) const { return OM_ask_object_tag(read_thing(i)); }

  int mf_n_ = 0;
  std::unique_ptr<testkit::om::MemoryIo> io_;
  TAG_file_s* file_read_ = nullptr;
  OM_root_object_s* root_read_ = nullptr;
  int reads_ = 0;
};

}  // namespace om_map_test

#endif
