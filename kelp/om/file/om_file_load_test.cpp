// Loading the objects of files the independent writer makes: whole, by class, by list and the
// remaining objects; forward references, stubs, tags, back pointers, orphans, and what a failed
// read leaves behind.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/om/om_class.h"
#include "kelp/om/om_io.h"
#include "kelp/om/om_link_set.h"
#include "kelp/om/om_meta.h"
#include "kelp/om/om_read.h"
#include "kelp/om/om_root.h"
#include "kelp/om/om_schema.h"
#include "kelp/om/om_set.h"
#include "kelp/om/om_stub.h"
#include "kelp/tag/tag.h"
#include "testkit/files.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/omfile/omfile.h"

namespace {

namespace of = testkit::omfile;
using Values = std::map<std::string, of::Value>;

[[maybe_unused]] bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Entries of every file here.
constexpr int kRootEntry = 0, kNodeEntry = 3, kLeafEntry = 4;

class LoadTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    BPM_init_module();
    OM_schema_s* schema = OM_create_schema("L", 1);
    // L_node, tagged: a plain pointer, a two-way pointer, a tag, a pointer to an untagged leaf,
    // a number. L_leaf, untagged: a number and a pointer.
    node_ = OM_create_class(schema, OM_tagged_object_c, "L_node");
    OM_create_attribute(node_, "next", OM_pointer_type, 0, nullptr, 0, -1);
    OM_create_attribute(node_, "back", OM_pointer_type, 0, nullptr, OM_two_way_property, -1);
    OM_create_attribute(node_, "peer", OM_tag_type, 0, nullptr, 0, -1);
    OM_create_attribute(node_, "leaf", OM_pointer_type, 0, nullptr, 0, -1);
    OM_create_attribute(node_, "value", OM_int_type, 0, nullptr, 0, -1);
    leaf_ = OM_create_class(schema, OM_object_c, "L_leaf");
    OM_create_attribute(leaf_, "n", OM_int_type, 0, nullptr, 0, -1);
    OM_create_attribute(leaf_, "up", OM_pointer_type, 0, nullptr, 0, -1);
    for (int id : {node_, leaf_}) OM_initialise_class(id);
    io_ = std::make_unique<testkit::om::MemoryIo>();
  }
  void TearDown() override {
    io_.reset();
    BPM_exit_module();
    MetaWorldTest::TearDown();
  }

  // The stored values of an object of the class, in its stored order, from their names.
  static std::vector<of::Value> record(int class_id, const Values& values) {
    std::vector<of::Value> out;
    const OM_class_s* k = OM_ask_class_of_class_id(class_id);
    for (int i = 0; i < k->flat_attributes->number_of_elements; ++i) {
      const auto* a = (const OM_attribute_s*)k->flat_attributes->values[i];
      if ((a->properties & (OM_transient_property | OM_optional_property | OM_classvar_property)) != 0)
        continue;
      const std::string name = OM_ask_string_chars(a->name);
      if (name == "tag" && a->defining_class != nullptr && a->defining_class->id == OM_tagged_object_c)
        continue;
      auto found = values.find(name);
      if (found == values.end()) {
        ADD_FAILURE() << "no value for " << name;
        continue;
      }
      out.push_back(found->second);
    }
    return out;
  }

  struct Node {
    int64_t next = -1, back = -1, peer = -1, leaf = -1;
    int32_t value = 0;
  };
  struct Leaf {
    int32_t n = 0;
    int64_t up = -1;
  };

  // A file of a root object (object 0, sub-file id 1), nodes 1 to n (sub-file ids 10, 11, ...)
  // and leaves after them. head: the root's file_head.
  of::File file(const std::vector<Node>& nodes, const std::vector<Leaf>& leaves = {},
                int64_t head = 1, bool compact = false) const {
    of::File f;
    if (compact) f.flags |= of::kCompact;
    f.classes = {of::class_entry("OM", 1, "OM_root_object", 1),
                 of::class_entry("OM", 1, "OM_object", 0),
                 of::class_entry("OM", 1, "OM_tagged_object", 0, 1),
                 of::class_entry("L", 1, "L_node", (int32_t)nodes.size(), 2),
                 of::class_entry("L", 1, "L_leaf", (int32_t)leaves.size(), 1)};
    of::Root root;
    root.file_head = head;
    root.name = "part";
    root.next_object_id = 100;
    f.records.push_back({0, of::root_values(root)});
    f.sub_file_ids.push_back(1);
    for (size_t i = 0; i < nodes.size(); ++i) {
      const Node& n = nodes[i];
      f.records.push_back({(int32_t)(1 + i),
                           record(node_, {{"next", of::index(n.next)},
                                          {"back", of::index(n.back)},
                                          {"peer", of::index(n.peer)},
                                          {"leaf", of::index(n.leaf)},
                                          {"value", of::att_int(n.value)}})});
      f.sub_file_ids.push_back(10 + (int32_t)i);
    }
    for (size_t i = 0; i < leaves.size(); ++i)
      f.records.push_back({(int32_t)(1 + nodes.size() + i),
                           record(leaf_, {{"n", of::att_int(leaves[i].n)}, {"up", of::index(leaves[i].up)}})});
    return f;
  }

  template <class T>
  T at(const void* o, const char* name) const {
    const OM_class_s* k = OM_ask_class_of_class_id(((const OM_object_s*)o)->isa);
    for (int i = 0; i < k->flat_attributes->number_of_elements; ++i) {
      const auto* a = (const OM_attribute_s*)k->flat_attributes->values[i];
      if (std::strcmp(OM_ask_string_chars(a->name), name) == 0) {
        T v;
        std::memcpy(&v, (const char*)o + a->offset, sizeof v);
        return v;
      }
    }
    ADD_FAILURE() << "no attribute " << name;
    return T{};
  }

  TAG_file_s* tag_file(const char* name = "part") {
    TAG_file_s* f = TAG_create_file(OM_ask_tag_data_manager_id(), name);
    TAG_set_load_state_of_file_id(f, TAG_file_not_loaded);
    return f;
  }

  // The object of sub-file id s of the file, or NULL.
  static OM_object_s* object_of(TAG_file_s* file, unsigned s) {
    const unsigned tag = TAG_ask_tag_of_handle_info_tol(file, s, 0);
    return tag != 0 ? (OM_object_s*)TAG_ask_pointer_of_tag(tag) : nullptr;
  }
  static unsigned tag_of(TAG_file_s* file, unsigned s) {
    return TAG_ask_tag_of_handle_info_tol(file, s, 0);
  }

  std::string log_since() { return testkit::text_since(log_, &seen_); }

  int node_ = 0, leaf_ = 0;
  long seen_ = 0;
  std::unique_ptr<testkit::om::MemoryIo> io_;
};

TEST_F(LoadTest, AWholeReadPatchesForwardReferencesAcrossManyRecords) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "plain");
    TearDown();
    SetUp();
    // Each node points to the next one, and every node to the one leaf after them all.
    const int n = 40;
    std::vector<Node> nodes(n);
    for (int i = 0; i < n; ++i) {
      nodes[(size_t)i].next = i + 1 < n ? i + 2 : -1;
      nodes[(size_t)i].leaf = n + 1;
      nodes[(size_t)i].value = 100 + i;
    }
    io_->add("part", file(nodes, {Leaf{7, -1}}, 1, compact).finish());
    TAG_file_s* f = tag_file();
    void* top = nullptr;
    const testkit::Raised r = testkit::raised([&] { top = OM_read_file(f, "part"); });
    ASSERT_EQ(r.code, 0) << r.message;
    auto* root = (OM_root_object_s*)object_of(f, 1);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(top, (void*)root);  // the header's returned object
    EXPECT_EQ(root->file_head, (void*)object_of(f, 10));
    OM_object_s* leaf = nullptr;
    for (int i = 0; i < n; ++i) {
      OM_object_s* node = object_of(f, 10 + (unsigned)i);
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(at<int32_t>(node, "value"), 100 + i);
      EXPECT_EQ(at<void*>(node, "next"), i + 1 < n ? (void*)object_of(f, 11 + (unsigned)i) : nullptr);
      if (leaf == nullptr) leaf = at<OM_object_s*>(node, "leaf");
      EXPECT_EQ(at<OM_object_s*>(node, "leaf"), leaf);
    }
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->isa, leaf_);
    EXPECT_EQ(at<int32_t>(leaf, "n"), 7);
    EXPECT_EQ(TAG_ask_load_state_of_file_id(f), TAG_file_fully_loaded);
    EXPECT_EQ(OM__number_of_traversal_marks, 0);
    EXPECT_EQ(io_->closes, 1);
  }
}

}  // namespace
