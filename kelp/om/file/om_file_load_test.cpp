// Loading the objects of files the independent writer makes: whole, by class, by list and the
// remaining objects; forward references, stubs, tags, back pointers, orphans, and what a failed
// read leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/om/file/om_file_load_private.h"
#include "kelp/om/file/om_file_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/refs/om_link_set.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/refs/om_ref_handlers_fixture.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/access/om_value_limits.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"
#include "testkit/om/clean_world.h"
#include "testkit/files.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/om/old_schema.h"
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
 public:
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
    OM_create_attribute(node_, "name", OM_string_type, 0, nullptr, 0, -1);
    leaf_ = OM_create_class(schema, OM_object_c, "L_leaf");
    OM_create_attribute(leaf_, "n", OM_int_type, 0, nullptr, 0, -1);
    OM_create_attribute(leaf_, "up", OM_pointer_type, 0, nullptr, 0, -1);
    group_ = OM_create_class(schema, OM_tagged_object_c, "L_group");
    links_ = OM_create_attribute(group_, "links", OM_relation_type, 0, nullptr, 0, -1);
    words_ = OM_create_class(schema, OM_object_c, "L_words");
    const int variable[] = {-1};
    OM_create_attribute(words_, "words", OM_string_type, 1, variable, OM_utf8_string_property, -1);
    for (int id : {node_, leaf_, group_, words_}) OM_initialise_class(id);
    io_ = std::make_unique<testkit::om::MemoryIo>();
  }
  void TearDown() override {
    io_.reset();
    BPM_exit_module();
    MetaWorldTest::TearDown();
  }

  // The names of the stored attributes of the class, in their stored order.
  static std::vector<std::string> stored_names(int class_id) {
    return testkit::om::stored_attribute_names(OM_ask_class_of_class_id(class_id));
  }

  // The stored values of an object of the class, in its stored order, from their names.
  static std::vector<of::Value> record(int class_id, const Values& values) {
    std::vector<of::Value> out;
    for (const std::string& name : stored_names(class_id)) {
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
    std::vector<of::Value> name{of::ref_null()};  // any value, bad ones too
  };
  struct Leaf {
    int32_t n = 0;
    int64_t up = -1;
  };

  // A file of a root object (object 0, sub-file id 1), nodes 1 to n (sub-file ids 10, 11, ...)
  // and leaves after them. head: the root's file_head.
  of::File file(const std::vector<Node>& nodes, const std::vector<Leaf>& leaves = {},
                int64_t head = 1, bool compact = false,
                const std::vector<std::vector<int64_t>>& groups = {}) const {
    of::File f;
    if (compact) f.flags |= of::kCompact;
    f.classes = {of::class_entry("OM", 1, "OM_root_object", 1),
                 of::class_entry("OM", 1, "OM_object", 0),
                 of::class_entry("OM", 1, "OM_tagged_object", 0, 1),
                 of::class_entry("L", 1, "L_node", (int32_t)nodes.size(), 2),
                 of::class_entry("L", 1, "L_leaf", (int32_t)leaves.size(), 1),
                 of::class_entry("L", 1, "L_group", (int32_t)groups.size(), 2)};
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
                                          {"value", of::att_int(n.value)},
                                          {"name", of::raw("")}})});
      // The name's encoding may take several values.
      std::vector<of::Value>& values = f.records.back().values;
      const size_t at_name = name_position();
      values.erase(values.begin() + (long)at_name);
      values.insert(values.begin() + (long)at_name, n.name.begin(), n.name.end());
      f.sub_file_ids.push_back(10 + (int32_t)i);
    }
    for (size_t i = 0; i < leaves.size(); ++i)
      f.records.push_back({(int32_t)(1 + nodes.size() + i),
                           record(leaf_, {{"n", of::att_int(leaves[i].n)}, {"up", of::index(leaves[i].up)}})});
    // Groups: sub-file ids 50, 51, ...
    for (size_t i = 0; i < groups.size(); ++i) {
      std::vector<of::Value> slots;
      for (int64_t j : groups[i]) slots.push_back(of::index(j));
      f.records.push_back({(int32_t)(1 + nodes.size() + leaves.size() + i),
                           record(group_, {{"links", of::ref_array(slots)}})});
      f.sub_file_ids.push_back(50 + (int32_t)i);
    }
    return f;
  }

  // Where the name is among the stored values of a node.
  size_t name_position() const {
    const std::vector<std::string> names = stored_names(node_);
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == "name") return i;
    ADD_FAILURE() << "no name";
    return 0;
  }

  static const OM_attribute_s* attribute(int class_id, const char* name) {
    const OM_class_s* k = OM_ask_class_of_class_id(class_id);
    for (int i = 0; i < k->flat_attributes->number_of_elements; ++i) {
      const auto* a = (const OM_attribute_s*)k->flat_attributes->values[i];
      if (std::strcmp(OM_ask_string_chars(a->name), name) == 0) return a;
    }
    ADD_FAILURE() << "no attribute " << name;
    return nullptr;
  }

  template <class T>
  static T at(const void* o, const char* name) {
    const OM_attribute_s* a = attribute(((const OM_object_s*)o)->isa, name);
    T v{};
    if (a != nullptr) std::memcpy(&v, (const char*)o + a->offset, sizeof v);
    return v;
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


  // Every pointer field of the object (arrays too) is NULL, the tombstone, or an object or stub
  // of the heap: no field is left holding the address of another field.
  static void expect_sound_pointers(const OM_object_s* o) {
    const OM_class_s* k = OM_ask_class_of_class_id(o->isa);
    for (int i = 0; i < k->flat_attributes->number_of_elements; ++i) {
      const auto* a = (const OM_attribute_s*)k->flat_attributes->values[i];
      if (a->type != OM_pointer_type || a->length < 0) continue;
      for (int e = 0; e < a->length; ++e) {
        void* p;
        std::memcpy(&p, (const char*)o + a->offset + (size_t)e * sizeof p, sizeof p);
        EXPECT_TRUE(p == nullptr || p == (void*)OM_ask_world()->tombstone || OM_valid_pointer(p))
            << OM_ask_string_chars(a->name) << " of " << OM_ask_string_chars(k->name) << " holds "
            << p;
      }
    }
  }
  // The same for every object of the file's sub-file ids 1 and 10 onwards.
  static void expect_sound_file(TAG_file_s* f, int n_nodes) {
    for (unsigned s = 1; s < 10u + (unsigned)n_nodes; s = s == 1 ? 10 : s + 1) {
      OM_object_s* o = object_of(f, s);
      if (o != nullptr && !OM_is_stub(o)) expect_sound_pointers(o);
    }
  }

  // Reads the bytes in a process of its own with OM_IGNORE_BAD_POINTERS set (it is read once per
  // process); the check decides the process's exit code.
  void read_ignoring_bad_pointers(
      const std::string& bytes,
      const std::function<bool(TAG_file_s*, const testkit::Raised&, const std::string&)>& check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          setenv("OM_IGNORE_BAD_POINTERS", "", 1);
          io_->add("part", bytes);
          TAG_file_s* f = tag_file();
          const testkit::Raised r = testkit::raised([&] { OM_read_file(f, "part"); });
          const std::string log = log_since();
          const bool ok = check(f, r, log);
          if (!ok) std::fprintf(stderr, "code %d %s\n%s", r.code, r.message.c_str(), log.c_str());
          std::fflush(stderr);
          std::exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }

  std::string log_since() { return testkit::text_since(log_, &seen_); }

  int node_ = 0, leaf_ = 0, group_ = 0, links_ = 0, words_ = 0;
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

TEST_F(LoadTest, TwoWayPointersToALaterObjectAndToItselfEndHoldingTheObjects) {
  // Node 0's back points forward to node 1, node 1's to itself; node 0's peer is node 1's tag.
  std::vector<Node> nodes(2);
  nodes[0].back = 2;
  nodes[0].peer = 2;
  nodes[0].next = 2;
  nodes[1].back = 2;
  io_->add("part", file(nodes).finish());
  TAG_file_s* f = tag_file();
  const testkit::Raised r = testkit::raised([&] { OM_read_file(f, "part"); });
  ASSERT_EQ(r.code, 0) << r.message;
  OM_object_s* a = object_of(f, 10);
  OM_object_s* b = object_of(f, 11);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(OM_is_stub(b));
  EXPECT_EQ(at<OM_object_s*>(a, "back"), b);
  EXPECT_EQ(at<OM_object_s*>(b, "back"), b);
  EXPECT_EQ(at<uint32_t>(a, "peer"), tag_of(f, 11));
  const OM_attribute_s* back = attribute(node_, "back");
  EXPECT_TRUE(BPM_has_reference(a, b, back));
  EXPECT_TRUE(BPM_has_reference(b, b, back));
  // No stub is left standing for an object of the file.
  EXPECT_EQ(OM__first_inter_file_stub(), nullptr);
  OM__end_inter_file_stub_walk();
  EXPECT_EQ(OM__number_of_traversal_marks, 0);
}

// The worlds these reads build, whole or by class with stubs left standing, are worlds the
// checker and the verification accept.
TEST_F(LoadTest, TheWorldsReadCheckAndVerifyClean) {
  std::vector<Node> nodes(3);
  nodes[0].back = 2;
  nodes[0].peer = 2;
  nodes[0].next = 2;
  nodes[0].leaf = 4;
  nodes[1].back = 2;
  nodes[1].next = 3;
  nodes[2].leaf = 4;
  const std::vector<Leaf> leaves{Leaf{5, 1}};
  for (bool by_class : {false, true}) {
    SCOPED_TRACE(by_class ? "by class" : "whole");
    TearDown();
    SetUp();
    io_->add("part", file(nodes, leaves).finish());
    TAG_file_s* f = tag_file();
    void* top = nullptr;
    testkit::Raised r = testkit::raised([&] {
      if (!by_class) {
        top = OM_read_file(f, "part");
        return;
      }
      const int classes[] = {node_};
      int count = 0;
      OM_object_s** array = nullptr;
      top = OM_read_file_by_class(nullptr, f, "part", -1, classes, 0x19, &count, &array);
      if (array != nullptr) SM_free(array);
    });
    ASSERT_EQ(r.code, 0) << r.message;
    ASSERT_NE(top, nullptr);
    testkit::om::expect_clean_world(log_, top, !by_class);
  }
}

TEST_F(LoadTest, OrphansAreDeletedUnlessAnArrayIsReturned) {
  // Node 1 is referred to by nothing and reached from nothing; node 2 only from node 1.
  std::vector<Node> nodes(3);
  nodes[1].next = 3;
  io_->add("part", file(nodes).finish());
  TAG_file_s* f = tag_file();
  ASSERT_EQ(testkit::raised([&] { OM_read_file(f, "part"); }).code, 0);
  EXPECT_NE(object_of(f, 10), nullptr);
  EXPECT_EQ(object_of(f, 11), nullptr);
  EXPECT_EQ(object_of(f, 12), nullptr);
  EXPECT_EQ(tag_of(f, 11), 0u);

  // A by-class read that returns its objects keeps them.
  TAG_file_s* g = tag_file("kept");
  io_->add("kept", file(nodes).finish());
  const int classes[] = {node_};
  int count = 0;
  OM_object_s** array = nullptr;
  const testkit::Raised r = testkit::raised(
      [&] { OM_read_file_by_class(nullptr, g, "kept", -1, classes, 0x19, &count, &array); });
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(count, 3);
  ASSERT_NE(array, nullptr);
  for (int i = 0; i < count; ++i) EXPECT_EQ(array[i], object_of(g, 10 + (unsigned)i));
  SM_free(array);
}

TEST_F(LoadTest, AByClassReadLeavesStubsThatTheRemainingReadReplaces) {
  // Node 0 points to node 1 (read by the same pass) and to leaf 0 (not read); the leaf points
  // back to node 0.
  std::vector<Node> nodes(2);
  nodes[0].next = 2;
  nodes[0].leaf = 3;
  io_->add("part", file(nodes, {Leaf{5, 1}}).finish());
  TAG_file_s* f = tag_file();
  EXPECT_EQ(TAG_ask_load_state_of_file_id(f), TAG_file_not_loaded);
  const int classes[] = {node_};
  int count = 0;
  OM_object_s** array = nullptr;
  void* top = nullptr;
  testkit::Raised r = testkit::raised(
      [&] { top = OM_read_file_by_class(nullptr, f, "part", -1, classes, 0x19, &count, &array); });
  ASSERT_EQ(r.code, 0) << r.message;
  auto* root = (OM_root_object_s*)object_of(f, 1);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(top, (void*)root);
  EXPECT_EQ(TAG_ask_load_state_of_file_id(f), TAG_file_partially_loaded);
  // Only the listed class's objects are returned; the root object was read but is not.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(array[0], object_of(f, 10));
  EXPECT_EQ(array[1], object_of(f, 11));
  SM_free(array);
  OM_object_s* a = object_of(f, 10);
  EXPECT_EQ(at<OM_object_s*>(a, "next"), object_of(f, 11));
  // The leaf is a local-file stub in the root's vector of untagged objects.
  auto* placeholder = at<OM_stub_s*>(a, "leaf");
  ASSERT_TRUE(OM_is_stub(placeholder));
  EXPECT_EQ(OM_ask_stub_object_class(placeholder), leaf_);
  ASSERT_NE(root->untagged_objects, nullptr);
  ASSERT_EQ(root->untagged_objects->number_of_elements, 1);
  EXPECT_EQ(root->untagged_objects->values[0], (void*)placeholder);

  r = testkit::raised([&] { OM_read_remaining_objects(root, f); });
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(TAG_ask_load_state_of_file_id(f), TAG_file_fully_loaded);
  auto* leaf = at<OM_object_s*>(a, "leaf");
  ASSERT_NE(leaf, nullptr);
  EXPECT_FALSE(OM_is_stub(leaf));
  EXPECT_EQ(leaf->isa, leaf_);
  EXPECT_EQ(at<int32_t>(leaf, "n"), 5);
  EXPECT_EQ(at<OM_object_s*>(leaf, "up"), a);
  // All objects are read: the vector is gone.
  EXPECT_EQ(root->untagged_objects, nullptr);
  // Nothing is read twice.
  EXPECT_EQ(object_of(f, 10), a);
  EXPECT_EQ(OM__number_of_traversal_marks, 0);
}

// The per-object function of list reads: what it saw.
struct Seen {
  std::vector<OM_object_s*> objects;
  static void fn(void* data, OM_object_s* object, int*, unsigned**) {
    ((Seen*)data)->objects.push_back(object);
  }
};

TEST_F(LoadTest, AListReadReplacesInterFileStubsAndCallsBackForWhatItRead) {
  // The leaves point to nodes 0 and 1; a by-class read of the leaves leaves stubs for both.
  std::vector<Node> nodes(3);
  io_->add("part", file(nodes, {Leaf{1, 1}, Leaf{2, 2}}, 1).finish());
  TAG_file_s* f = tag_file();
  const int classes[] = {leaf_};
  int count = 0;
  OM_object_s** array = nullptr;
  testkit::Raised r = testkit::raised(
      [&] { OM_read_file_by_class(nullptr, f, "part", -1, classes, 0x19, &count, &array); });
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_EQ(count, 2);
  OM_object_s* leaves[2] = {array[0], array[1]};
  SM_free(array);
  auto* root = (OM_root_object_s*)object_of(f, 1);
  ASSERT_NE(root, nullptr);
  for (int i = 0; i < 2; ++i) {
    auto* up = at<OM_stub_s*>(leaves[i], "up");
    ASSERT_TRUE(OM_is_stub(up));
    EXPECT_EQ(OM_ask_stub_object_class(up), node_);
    EXPECT_EQ(up->tag, tag_of(f, 10 + (unsigned)i));
  }
  // Asked in reverse order, with a tag that is no longer a stub after the first read.
  const unsigned tags[] = {tag_of(f, 11), tag_of(f, 10)};
  Seen seen;
  r = testkit::raised([&] {
    OM_selective_read_objects_with_option(root, f, 2, tags, Seen::fn, &seen, 0x18);
  });
  ASSERT_EQ(r.code, 0) << r.message;
  OM_object_s* a = object_of(f, 10);
  OM_object_s* b = object_of(f, 11);
  ASSERT_FALSE(OM_is_stub(a));
  ASSERT_FALSE(OM_is_stub(b));
  EXPECT_EQ(at<OM_object_s*>(leaves[0], "up"), a);
  EXPECT_EQ(at<OM_object_s*>(leaves[1], "up"), b);
  EXPECT_EQ(seen.objects, (std::vector<OM_object_s*>{b, a}));
  EXPECT_EQ(TAG_ask_load_state_of_file_id(f), TAG_file_partially_loaded);

  // A list of which nothing is in the file.
  log_since();
  const unsigned missing = TAG_create_tag_for_pointer(f, 99, 0, nullptr);
  OM_stub_s* stub = OM__create_inter_file_stub(missing);
  TAG_set_tag_pointer(missing, stub);
  seen.objects.clear();
  r = testkit::raised([&] {
    OM_selective_read_objects_with_option(root, f, 1, &missing, Seen::fn, &seen, 0x18);
  });
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_TRUE(has(log_since(), "Not all objects loaded 0 1\n"));
  EXPECT_TRUE(seen.objects.empty());
  EXPECT_EQ(OM__number_of_traversal_marks, 0);
}

TEST_F(LoadTest, AFailedReadLeavesNoFieldOnAChain) {
  // Nodes 0 and 1 wait for node 3 when node 2's record fails.
  std::vector<Node> nodes(4);
  nodes[0].next = 4;
  nodes[1].next = 4;
  nodes[1].leaf = 5;
  nodes[2].name = {of::ref_code(2)};
  for (bool by_class : {false, true}) {
    SCOPED_TRACE(by_class ? "by class" : "whole");
    TearDown();
    SetUp();
    io_->add("part", file(nodes, {Leaf{1, -1}}).finish());
    TAG_file_s* f = tag_file();
    const int classes[] = {node_, leaf_};
    int count = 9;
    OM_object_s** array = (OM_object_s**)&count;
    const testkit::Raised r = testkit::raised([&] {
      if (by_class)
        OM_read_file_by_class(nullptr, f, "part", -2, classes, 0x19, &count, &array);
      else
        OM_read_file(f, "part");
    });
    EXPECT_EQ(r.code, 580504);
    EXPECT_TRUE(has(r.message, "Bad VLA type code 2 for attribute name of L_node")) << r.message;
    EXPECT_EQ(io_->closes, 1);
    EXPECT_EQ(io_->open_handles(), 0);
    if (by_class) {
      EXPECT_EQ(count, 0);
      EXPECT_EQ(array, nullptr);
    }
    ASSERT_NE(object_of(f, 10), nullptr);
    EXPECT_EQ(at<void*>(object_of(f, 10), "next"), nullptr);
    EXPECT_EQ(at<void*>(object_of(f, 11), "next"), nullptr);
    expect_sound_file(f, 4);
    EXPECT_EQ(OM__number_of_traversal_marks, 0);
  }
}

TEST_F(LoadTest, TheRootObjectReadIsStampedAndNamesItsFile) {
  io_->add("part", file(std::vector<Node>(1)).finish());
  TAG_file_s* f = tag_file();
  ASSERT_EQ(testkit::raised([&] { OM_read_file(f, "part"); }).code, 0);
  auto* root = (OM_root_object_s*)object_of(f, 1);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->version, 2);
  EXPECT_EQ(root->file_id, f);
  EXPECT_NE(root->save_audit, nullptr);
  EXPECT_EQ(((OM_tagged_object_s*)root)->tag, tag_of(f, 1));
  EXPECT_NE(root->om_flags & OM_owns_tag_flag, 0);
}

TEST_F(LoadTest, AByClassReadOfClassesWithoutObjectsSaysSo) {
  // The root object is read (its class is read by any by-class read before the root is known);
  // the class asked for has no objects in the file.
  io_->add("part", file(std::vector<Node>(1)).finish());
  TAG_file_s* f = tag_file();
  const int classes[] = {OM_schema_c};
  int count = 0;
  OM_object_s** array = nullptr;
  void* top = nullptr;
  const testkit::Raised r = testkit::raised(
      [&] { top = OM_read_file_by_class(nullptr, f, "part", -1, classes, 0x19, &count, &array); });
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(count, 0);
  EXPECT_EQ(top, (void*)object_of(f, 1));
  EXPECT_EQ(TAG_ask_load_state_of_file_id(f), TAG_file_partially_loaded);

  // Reading on with the root known, still for that class: nothing is created.
  log_since();
  const testkit::Raised again = testkit::raised([&] {
    top = OM_read_file_by_class((OM_root_object_s*)object_of(f, 1), f, "part", -1, classes, 0x19,
                                &count, &array);
  });
  ASSERT_EQ(again.code, 0) << again.message;
  // The returned object is not read by this call: the root's file_head (a stub) stands for it.
  EXPECT_EQ(top, ((OM_root_object_s*)object_of(f, 1))->file_head);
  EXPECT_TRUE(OM_is_stub(top));
  const std::string log = log_since();
  EXPECT_TRUE(has(log, "OM_schema\nno objects loaded! part\n")) << log;
}

// A file without a root object whose node, read by class, refers to a leaf that the read leaves
// out: the leaf's stand-in would belong to the root object, so the read is refused as a file
// without one, whichever read it is, and nothing stays open.
TEST_F(LoadTest, ARootlessFileIsRefusedWhenAByClassReadNeedsAStubForAnUntaggedObject) {
  std::vector<Node> nodes(1);
  nodes[0].leaf = 1;  // the leaf, once the root object is gone
  of::File f = file(nodes, {Leaf{5, -1}});
  f.classes[kRootEntry].count = 0;
  f.records.erase(f.records.begin());
  f.sub_file_ids.erase(f.sub_file_ids.begin());
  for (of::Record& r : f.records) r.object -= 1;
  const int classes[] = {node_};
  for (int n : {-1, -2}) {
    SCOPED_TRACE(n);
    const char* name = n == -1 ? "first" : "second";
    io_->add(name, f.finish());
    const int mark = OM_place_undo_mark();
    TAG_file_s* file = tag_file(name);
    int count = 0;
    OM_object_s** array = nullptr;
    const testkit::Raised r = testkit::raised(
        [&] { OM_read_file_by_class(nullptr, file, name, n, classes, 0x19, &count, &array); });
    EXPECT_EQ(r.code, 580109) << r.message;
    EXPECT_TRUE(has(r.message, "No root object found in file")) << r.message;
    EXPECT_EQ(io_->open_handles(), 0);
    EXPECT_TRUE(OM_undo(mark));
    EXPECT_EQ(OM_check_storage(), 0);
  }
  // A whole read ends the same way.
  TAG_file_s* whole = tag_file("whole");
  io_->add("whole", f.finish());
  EXPECT_EQ(testkit::raised([&] { OM_read_file(whole, "whole"); }).code, 580109);
}

// A by-class read that resolves only the classes asked for still reads the sub-objects of their
// records, whose classes it was not asked for.
TEST_F(LoadTest, AByClassReadResolvesTheClassesOfSubObjectsItMeets) {
  OM_schema_s* schema = OM_create_schema("P", 1);
  const int part = OM_create_class(schema, OM_subobject_c, "P_part");
  OM_create_attribute(part, "n", OM_int_type, 0, nullptr, 0, -1);
  const int owner = OM_create_class(schema, OM_tagged_object_c, "P_owner");
  OM_create_attribute(owner, "part", OM_pointer_type, 0, nullptr, OM_subobject_property, -1);
  for (int id : {part, owner}) OM_initialise_class(id);
  of::File f;
  f.classes = {of::class_entry("OM", 1, "OM_root_object", 1), of::class_entry("OM", 1, "OM_object", 0),
               of::class_entry("OM", 1, "OM_tagged_object", 0, 1),
               of::class_entry("OM", 1, "OM_subobject", 0, 1), of::class_entry("P", 1, "P_part", 0, 3),
               of::class_entry("P", 1, "P_owner", 1, 2)};
  of::Root root;
  root.file_head = 1;
  root.name = "part";
  root.next_object_id = 100;
  f.records.push_back({0, of::root_values(root)});
  f.records.push_back({1, {of::sub(4, {of::att_int(42)})}});
  f.sub_file_ids = {1, 10};
  io_->add("part", f.finish());
  TAG_file_s* file = tag_file();
  const int classes[] = {owner};
  int count = 0;
  OM_object_s** array = nullptr;
  const testkit::Raised r = testkit::raised(
      [&] { OM_read_file_by_class(nullptr, file, "part", -1, classes, 0x19, &count, &array); });
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_EQ(count, 1);
  const auto* sub = at<const OM_object_s*>(array[0], "part");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->isa, part);
  EXPECT_EQ(at<int32_t>(sub, "n"), 42);
  SM_free(array);

  // A sub-object of a class its attribute does not hold is refused: here a P_part as the root
  // object's save audit trail, which the root's own code would follow as a trail.
  std::vector<of::Value> bad_root = of::root_values(root);
  bad_root[2] = of::sub(4, {of::att_int(1)});
  f.records[0] = {0, bad_root};
  io_->add("bad", f.finish());
  const testkit::Raised bad = testkit::raised([&] { OM_read_file(tag_file("bad"), "bad"); });
  EXPECT_EQ(bad.code, 580044);
  EXPECT_TRUE(has(bad.message, "a subobject of class P_part in attribute save_audit")) << bad.message;
}

TEST_F(LoadTest, LinkSetsAreRehashedOnceTheirMembersAreRead) {
  // Saved sets keep their hashed slots: -1 empty, -2 deleted. The first group links back to the
  // root and a node and forward to the second group, which links back.
  std::vector<Node> nodes(2);
  nodes[0].next = 2;
  const int64_t g0 = 3, g1 = 4;
  io_->add("part", file(nodes, {}, 1, false, {{1, -1, g1, -2, 0, -1, -1, -1}, {-1, g0, 2, -1}}).finish());
  TAG_file_s* f = tag_file();
  const testkit::Raised r = testkit::raised([&] { OM_read_file(f, "part"); });
  ASSERT_EQ(r.code, 0) << r.message;
  OM_object_s* a = object_of(f, 10);
  OM_object_s* b = object_of(f, 11);
  OM_object_s* first = object_of(f, 50);
  OM_object_s* second = object_of(f, 51);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(OM_has_link(first, links_, a));
  EXPECT_TRUE(OM_has_link(first, links_, second));
  EXPECT_TRUE(OM_has_link(first, links_, object_of(f, 1)));
  EXPECT_FALSE(OM_has_link(first, links_, b));
  EXPECT_EQ(OM_ask_link_count(first, links_), 3);
  EXPECT_TRUE(OM_has_link(second, links_, first));
  EXPECT_TRUE(OM_has_link(second, links_, b));
  EXPECT_EQ(OM_ask_link_count(second, links_), 2);

  // Only a power of two of slots can be probed: any other number is refused, not looped over.
  for (int n : {3, 6, 12}) {
    SCOPED_TRACE(n);
    const std::string name = "odd" + std::to_string(n);
    std::vector<int64_t> slots((size_t)n, -1);
    slots[0] = 1;
    io_->add(name, file(nodes, {}, 1, false, {slots}).finish());
    TAG_file_s* odd = tag_file(name.c_str());
    const testkit::Raised bad = testkit::raised([&] { OM_read_file(odd, name.c_str()); });
    EXPECT_EQ(bad.code, 580044);
    EXPECT_TRUE(has(bad.message, "link set of " + std::to_string(n) + " slots")) << bad.message;
  }
}

TEST_F(LoadTest, AFormat4FileAdoptsTheRootObjectInMemory) {
  TAG_file_s* f = tag_file();
  OM_root_object_s* root = OM_create_root_object(nullptr, f);
  TAG_set_load_state_of_file_id(f, TAG_file_not_loaded);
  const unsigned root_id = TAG_ask_sub_file_id_of_tag(root->tag);
  // The nodes refer to each other, so that neither is an orphan of the root in memory.
  std::vector<Node> nodes(2);
  nodes[0].next = 2;
  nodes[1].next = 1;
  of::File four = file(nodes);
  four.format = 4;
  four.sub_file_ids[0] = (int32_t)root_id;
  io_->add("part", four.finish());
  void* top = nullptr;
  const testkit::Raised r = testkit::raised([&] { top = OM_read_file(f, "part"); });
  ASSERT_EQ(r.code, 0) << r.message;
  // The root object's record is never read: the one in memory is the read's.
  EXPECT_EQ(top, (void*)root);
  EXPECT_EQ(root->version, 1);
  OM_object_s* a = object_of(f, 10);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(((OM_storable_object_s*)a)->root_object, root);
  EXPECT_EQ(at<OM_object_s*>(a, "next"), object_of(f, 11));
}

TEST_F(LoadTest, AListRequestOfAStubWithoutSubFileIdIsRefused) {
  io_->add("part", file(std::vector<Node>(1)).finish());
  TAG_file_s* f = tag_file();
  const unsigned tag = TAG_create_tag_for_pointer(f, 0, 0, nullptr);
  OM_stub_s* stub = OM__create_inter_file_stub(tag);
  TAG_set_tag_pointer(tag, stub);
  const testkit::Raised r = testkit::raised(
      [&] { OM_selective_read_objects_with_option(nullptr, f, 1, &tag, nullptr, nullptr, 0x18); });
  EXPECT_EQ(r.code, 580108);
  EXPECT_TRUE(has(r.message, "Object " + std::to_string(tag) + " has a sub file id equal to 0"))
      << r.message;
  EXPECT_EQ(io_->opens, 0);
}

// A per-object function of by-class reads: asks for the object each leaf's up stub stands for.
struct Follow {
  std::vector<OM_object_s*> objects;
  static void fn(void* data, OM_object_s* object, int* n_tags, unsigned** tags) {
    auto* follow = (Follow*)data;
    follow->objects.push_back(object);
    if (object->isa != follow->leaf) return;
    auto* up = LoadTest::at<OM_stub_s*>(object, "up");
    if (!OM_is_stub(up)) return;
    *tags = (unsigned*)SM_realloc(*tags, (size_t)(*n_tags + 1) * sizeof(unsigned));
    (*tags)[(*n_tags)++] = up->tag;
  }
  int leaf = 0;
};

TEST_F(LoadTest, APerObjectFunctionOfAByClassReadHasItsTagsReadNext) {
  // The root's file_head is the leaf (so that it is no orphan); the leaf points to node 1.
  std::vector<Node> nodes(3);
  io_->add("part", file(nodes, {Leaf{1, 2}}, 4).finish());
  TAG_file_s* f = tag_file();
  const int classes[] = {leaf_};
  Follow follow;
  follow.leaf = leaf_;
  const testkit::Raised r = testkit::raised([&] {
    OM_selective_read_file_with_fn(nullptr, f, "part", -1, classes, Follow::fn, &follow, 0x19);
  });
  ASSERT_EQ(r.code, 0) << r.message;
  // Called for the leaf (and the root object, read by the same pass); node 1 is read next.
  ASSERT_FALSE(follow.objects.empty());
  OM_object_s* leaf = follow.objects.back();
  EXPECT_EQ(leaf->isa, leaf_);
  OM_object_s* b = object_of(f, 11);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(OM_is_stub(b));
  EXPECT_EQ(at<OM_object_s*>(leaf, "up"), b);
  // The others stay stubs, or are not there at all.
  EXPECT_TRUE(object_of(f, 10) == nullptr || OM_is_stub(object_of(f, 10)));
  EXPECT_EQ(TAG_ask_load_state_of_file_id(f), TAG_file_partially_loaded);
  EXPECT_EQ(OM__number_of_traversal_marks, 0);
}

TEST_F(LoadTest, TheFollowUpOfAnInvertedReadReadsTheObjectsItWasAskedFor) {
  std::vector<Node> nodes(3);
  io_->add("part", file(nodes, {Leaf{1, 2}}, 4).finish());
  TAG_file_s* f = tag_file();
  // Every class but the node's: the leaf is read, and its function asks for node 1.
  const int classes[] = {node_};
  Follow follow;
  follow.leaf = leaf_;
  const testkit::Raised r = testkit::raised([&] {
    OM_selective_read_file_with_fn(nullptr, f, "part", -1, classes, Follow::fn, &follow,
                                   0x18 | OM_read_invert);
  });
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_FALSE(follow.objects.empty());
  OM_object_s* leaf = follow.objects.back();
  ASSERT_EQ(leaf->isa, leaf_);
  OM_object_s* b = object_of(f, 11);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(OM_is_stub(b));
  EXPECT_EQ(at<OM_object_s*>(leaf, "up"), b);
}

// A node of its own root object on another file, for fields that refer into "part".
OM_object_s* node_elsewhere(int node_class, const char* file_name) {
  TAG_file_s* other = TAG_create_file(OM_ask_tag_data_manager_id(), file_name);
  OM_root_object_s* root = OM_create_root_object(nullptr, other);
  auto* o = (OM_object_s*)OM_create_object(node_class);
  OM_init_tagged_object((OM_tagged_object_s*)o, root);
  return o;
}

// An inter-file stub for a new tag of sub-file id s of the file, the tag resolving to it.
OM_stub_s* stub_for(TAG_file_s* file, unsigned s) {
  const unsigned tag = TAG_create_tag_for_pointer(file, s, 0, nullptr);
  OM_stub_s* stub = OM__create_inter_file_stub(tag);
  TAG_set_tag_pointer(tag, stub);
  return stub;
}

TEST_F(LoadTest, PreprocessingStubsKeepsTheFilesStubsAliveOnlyWhileItReads) {
  // The leaf, read by class, points up to node 1. Before the read, a node of another file refers
  // through stubs to node 2 and to sub-file id 99, which the file does not hold.
  std::vector<Node> nodes(3);
  io_->add("part", file(nodes, {Leaf{1, 2}}, 4).finish());
  TAG_file_s* f = tag_file();
  OM_object_s* holder = node_elsewhere(node_, "holder");
  const int next = attribute(node_, "next")->id, back = attribute(node_, "back")->id;
  OM_stub_s* before = stub_for(f, 12);
  OM_stub_s* missing = stub_for(f, 99);
  OM_set_unloaded_pointer(holder, next, before, 0);
  OM_set_unloaded_pointer(holder, back, missing, 0);
  ASSERT_FALSE(OM__is_stub_alive(before));
  ASSERT_FALSE(OM__is_stub_alive(missing));
  om_ref_handlers_test::RecordingHandlers handlers;
  handlers.answer = OM_REF_TOMBSTONE;
  // The stub-created event lives as long as the caller's undo markpoint.
  ASSERT_GT(UNDO_set_markpoint(), 0);

  const int classes[] = {leaf_};
  int count = 0;
  OM_object_s** array = nullptr;
  const testkit::Raised r = testkit::raised([&] {
    // A positive count: the classes not asked for are resolved too, so their stubs are seen.
    OM_read_file_by_class(nullptr, f, "part", 1, classes, 0x19 | OM_read_preprocess_stubs, &count,
                          &array);
  });
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_EQ(count, 1);
  OM_object_s* leaf = array[0];
  SM_free(array);
  // The stub that was there stays, alive, for the object of the file it stands for.
  EXPECT_EQ(object_of(f, 12), (OM_object_s*)before);
  EXPECT_TRUE(OM__is_stub_alive(before));
  EXPECT_EQ(at<OM_stub_s*>(holder, "next"), before);
  // The stub the read made for node 1 is alive too.
  auto* up = at<OM_stub_s*>(leaf, "up");
  ASSERT_TRUE(OM_is_stub(up));
  EXPECT_EQ(up->tag, tag_of(f, 11));
  EXPECT_TRUE(OM__is_stub_alive(up));
  // The stub of sub-file id 99 was not kept alive, so the read settled it: the handler was asked,
  // and answered.
  EXPECT_EQ(at<void*>(holder, "back"), (void*)OM_ask_world()->tombstone);
  ASSERT_EQ(handlers.names(), std::vector<std::string>{"deleted"});
  EXPECT_EQ(handlers.calls[0].object, (const void*)holder);
  EXPECT_EQ(handlers.calls[0].attribute_id, back);

  // Once the read is over, a stub made for the file is not kept alive.
  OM_stub_s* after = stub_for(f, 13);
  EXPECT_FALSE(OM__is_stub_alive(after));
  EXPECT_EQ(OM__number_of_traversal_marks, 0);
}

// A read that resolves only the classes asked for still keeps alive the stubs of the file's
// objects of other classes: a later read may read them, so their references must stay.
TEST_F(LoadTest, PreprocessingKeepsTheStubsOfClassesNotAskedFor) {
  io_->add("part", file(std::vector<Node>(3), {Leaf{1, 2}}, 4).finish());
  TAG_file_s* f = tag_file();
  OM_object_s* holder = node_elsewhere(node_, "holder");
  OM_stub_s* before = stub_for(f, 12);
  OM_set_unloaded_pointer(holder, attribute(node_, "next")->id, before, 0);
  om_ref_handlers_test::RecordingHandlers handlers;
  handlers.answer = OM_REF_TOMBSTONE;
  ASSERT_GT(UNDO_set_markpoint(), 0);
  const int classes[] = {leaf_};
  int count = 0;
  OM_object_s** array = nullptr;
  const testkit::Raised r = testkit::raised([&] {
    OM_read_file_by_class(nullptr, f, "part", -1, classes, 0x19 | OM_read_preprocess_stubs, &count,
                          &array);
  });
  ASSERT_EQ(r.code, 0) << r.message;
  SM_free(array);
  EXPECT_TRUE(OM__is_stub_alive(before));
  EXPECT_EQ(at<OM_stub_s*>(holder, "next"), before);
  EXPECT_TRUE(handlers.names().empty());
}

TEST_F(LoadTest, AWholeReadSettlesTheReferencesToStubsOfObjectsTheFileDoesNotHold) {
  // Node 0 points to node 1. Before the read, a node of another file refers to node 1 and to an
  // object of the file that its save does not hold.
  std::vector<Node> nodes(2);
  nodes[0].next = 2;
  const int next = attribute(node_, "next")->id, back = attribute(node_, "back")->id;
  for (int answer : {OM_REF_TOMBSTONE, OM_REF_SET_NULL}) {
    SCOPED_TRACE(answer);
    TearDown();
    SetUp();
    io_->add("part", file(nodes).finish());
    TAG_file_s* f = tag_file();
    OM_object_s* holder = node_elsewhere(node_, "holder");
    OM_stub_s* present = stub_for(f, 11);
    OM_stub_s* missing = stub_for(f, 99);
    const unsigned missing_tag = missing->tag;
    OM_set_unloaded_pointer(holder, next, present, 0);
    OM_set_unloaded_pointer(holder, back, missing, 0);
    om_ref_handlers_test::RecordingHandlers handlers;
    handlers.answer = answer;

    const testkit::Raised r = testkit::raised([&] { OM_read_file(f, "part"); });
    ASSERT_EQ(r.code, 0) << r.message;
    OM_object_s* a = object_of(f, 10);
    OM_object_s* b = object_of(f, 11);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The stub of node 1 is replaced by the node read.
    EXPECT_FALSE(OM_is_stub(b));
    EXPECT_EQ(at<OM_object_s*>(a, "next"), b);
    EXPECT_EQ(at<OM_object_s*>(holder, "next"), b);
    // The other is settled as the handler answers for a target that never comes, and goes with
    // its tag.
    EXPECT_EQ(at<void*>(holder, "back"),
              answer == OM_REF_TOMBSTONE ? (void*)OM_ask_world()->tombstone : nullptr);
    int told = 0;
    for (const om_ref_handlers_test::HandlerCall& c : handlers.calls) {
      if (c.what != "deleted") continue;
      ++told;
      EXPECT_EQ(c.object, (const void*)holder);
      EXPECT_EQ(c.attribute_id, back);
      EXPECT_EQ(c.tag, missing_tag);
    }
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(TAG_allocated_tag(missing_tag));
    for (OM_stub_s* s = OM__first_inter_file_stub(); s != nullptr; s = OM__next_inter_file_stub())
      EXPECT_NE(s->tag != 0 ? TAG_ask_file_id_of_tag(s->tag) : nullptr, f);
    OM__end_inter_file_stub_walk();
    EXPECT_EQ(OM__number_of_traversal_marks, 0);
  }
}

// The private after-read method of nodes: the objects and versions it was called with.
std::vector<std::pair<OM_object_s*, int>> after_reads;
int after_read(OM_object_s* object, int version) {
  after_reads.emplace_back(object, version);
  return 0;
}

TEST_F(LoadTest, TheAfterReadMethodIsCalledOnceWithTheSavedVersion) {
  // Nodes get descriptors of their own whose private slot 13 records the call.
  const OM_public_class_descriptor_s* super = OM_ask_class_descriptor(OM_tagged_object_c);
  const auto words = [](uintptr_t bytes, size_t least) {
    return std::max<size_t>(bytes / sizeof(void*), least);
  };
  std::vector<void*> pub(words(super->size, 8), nullptr);
  std::vector<void*> prot(words(super->protected_descriptor->size, 2), nullptr);
  std::vector<void*> priv(words(super->private_descriptor->size, 15), nullptr);
  std::vector<void*> init(words(super->init_descriptor->size, 2), nullptr);
  const auto W = (int)sizeof(void*);
  OM_init_class_descriptor(node_, OM_tagged_object_c, (int)pub.size() * W, pub.data(),
                           (int)prot.size() * W, prot.data(), (int)priv.size() * W, priv.data(),
                           (int)init.size() * W, init.data(), 0, nullptr);
  priv[13] = reinterpret_cast<void*>(&after_read);
  after_reads.clear();
  std::vector<Node> nodes(2);
  nodes[0].next = 2;
  of::File f = file(nodes);
  f.classes[kNodeEntry].version = 1;
  io_->add("part", f.finish());
  TAG_file_s* t = tag_file();
  const testkit::Raised r = testkit::raised([&] { OM_read_file(t, "part"); });
  ASSERT_EQ(r.code, 0) << r.message;
  const std::vector<std::pair<OM_object_s*, int>> want{{object_of(t, 10), 1},
                                                       {object_of(t, 11), 1}};
  EXPECT_EQ(after_reads, want);
}

TEST_F(LoadTest, AUtf8StringArrayHoldingAnArrayIsRecoveredFromAtTheNextRecord) {
  // Root, then an untagged L_words whose UTF-8 string array holds an array, then a node that
  // refers to it.
  of::File f;
  f.classes = {of::class_entry("OM", 1, "OM_root_object", 1),
               of::class_entry("OM", 1, "OM_object", 0),
               of::class_entry("OM", 1, "OM_tagged_object", 0, 1),
               of::class_entry("L", 1, "L_words", 1, 1),
               of::class_entry("L", 1, "L_node", 1, 2)};
  of::Root root;
  root.file_head = 2;
  root.name = "part";
  f.records.push_back({0, of::root_values(root)});
  f.records.push_back(
      {1, {of::ref_array({of::ref_utf8("a"), of::ref_array({of::i32(7)}), of::ref_utf8("b")})}});
  std::vector<of::Value> node = record(node_, {{"next", of::index(-1)},
                                               {"back", of::index(-1)},
                                               {"peer", of::index(-1)},
                                               {"leaf", of::index(1)},
                                               {"value", of::att_int(42)},
                                               {"name", of::ref_null()}});
  f.records.push_back({2, node});
  f.sub_file_ids = {1, 10};
  io_->add("part", f.finish());
  TAG_file_s* t = tag_file();
  const testkit::Raised r = testkit::raised([&] { OM_read_file(t, "part"); });
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_TRUE(has(log_since(), "---- attempting to recover from UTF8 string corruption\n"));
  OM_object_s* n = object_of(t, 10);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(at<int32_t>(n, "value"), 42);
  auto* words = at<OM_object_s*>(n, "leaf");
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(words->isa, words_);
  expect_sound_pointers(n);
}

// ---- With OM_IGNORE_BAD_POINTERS, in processes of their own ----

TEST_F(LoadTest, IgnoringBadPointersRecoversAtTheNextRecord) {
  std::vector<Node> nodes(3);
  nodes[0].next = 3;  // waits for node 2 across the bad record
  nodes[1].value = 11;
  nodes[1].name = {of::ref_code(2), of::raw("garbage that is never read")};
  nodes[1].next = 3;  // waits for node 2 too
  nodes[1].back = 3;  // a stub reference made before the failure
  nodes[2].value = 12;
  nodes[2].leaf = 2;  // back to the bad one, which is kept
  read_ignoring_bad_pointers(file(nodes).finish(), [&](TAG_file_s* f, const testkit::Raised& r,
                                                       const std::string& log) {
    OM_object_s* a = object_of(f, 10);
    OM_object_s* b = object_of(f, 11);
    OM_object_s* c = object_of(f, 12);
    expect_sound_file(f, 3);
    return r.code == 0 && has(log, "---- attempting to recover from error 580504\n") &&
           a != nullptr && b != nullptr && c != nullptr && at<int32_t>(c, "value") == 12 &&
           at<OM_object_s*>(a, "next") == c &&
           (at<OM_object_s*>(b, "next") == c || at<OM_object_s*>(b, "next") == nullptr) &&
           (at<OM_object_s*>(b, "back") == c || at<OM_object_s*>(b, "back") == nullptr);
  });
}

// The object of a record that fails keeps what its record gave before the failure and, after
// it, what it was made with: its class's initial values, not zeros.
TEST_F(LoadTest, IgnoringBadPointersKeepsTheInitialValuesOfTheFieldsAFailedRecordDidNotReach) {
  OM_schema_s* schema = OM_create_schema("K", 1);
  const int kept = OM_create_class(schema, OM_tagged_object_c, "K_kept");
  for (const char* name : {"s1", "s2", "s3"})
    OM_create_attribute(kept, name, OM_string_type, 0, nullptr, 0, -1);
  for (const auto& [name, initial] : {std::pair{"c", 7}, std::pair{"d", 8}}) {
    const int id = OM_create_constrained_attribute(kept, name, OM_int_type, 0, nullptr, 0, -1);
    OM_set_attribute_initial_value(kept, id, OM_create_int_value(nullptr, initial));
  }
  OM_initialise_class(kept);
  // The strings come first, in an order of the layout's choosing.
  const std::vector<std::string> names = stored_names(kept);
  ASSERT_EQ(5u, names.size());
  ASSERT_EQ((std::vector<std::string>{"c", "d"}), std::vector<std::string>(names.begin() + 3, names.end()));
  of::File f = file({});
  f.classes.push_back(of::class_entry("K", 1, "K_kept", 1, 2));
  // It fails in its third value, a string of a bad reference code.
  f.records.push_back({1, {of::ref_string("one"), of::ref_string("two"), of::ref_code(2),
                           of::raw("garbage")}});
  f.sub_file_ids = {1, 10};
  read_ignoring_bad_pointers(f.finish(), [&](TAG_file_s* t, const testkit::Raised& r,
                                             const std::string& log) {
    EXPECT_EQ(0, r.code) << r.message;
    EXPECT_TRUE(has(log, "---- attempting to recover from error 580504\n")) << log;
    OM_object_s* failed = object_of(t, 10);
    if (failed == nullptr) return false;
    const auto* first = at<OM_string_s*>(failed, names[0].c_str());
    const auto* second = at<OM_string_s*>(failed, names[1].c_str());
    if (first == nullptr || second == nullptr) return false;
    EXPECT_STREQ("one", OM_ask_string_chars(first));
    EXPECT_STREQ("two", OM_ask_string_chars(second));
    EXPECT_EQ(nullptr, at<void*>(failed, names[2].c_str()));
    EXPECT_EQ(7, at<int32_t>(failed, "c"));
    EXPECT_EQ(8, at<int32_t>(failed, "d"));
    return true;
  });
}

TEST_F(LoadTest, IgnoringBadPointersDeclashesADuplicateSubFileId) {
  std::vector<Node> nodes(2);
  nodes[0].next = 2;
  nodes[1].value = 2;
  of::File twin = file(nodes);
  twin.sub_file_ids = {1, 10, 10};
  read_ignoring_bad_pointers(twin.finish(), [&](TAG_file_s* f, const testkit::Raised& r,
                                                const std::string& log) {
    OM_object_s* a = object_of(f, 10);
    if (r.code != 0 || !has(log, "Declash sub file id: 10 for the following two objects\n") ||
        a == nullptr || at<int32_t>(a, "value") != 0)
      return false;
    // The second object of the id has a new id and tag of its own; the first keeps the id's.
    auto* b = at<OM_object_s*>(a, "next");
    return b != nullptr && b != a && at<int32_t>(b, "value") == 2 &&
           (b->om_flags & OM_owns_tag_flag) != 0 &&
           TAG_ask_pointer_of_tag(((OM_tagged_object_s*)b)->tag) == b &&
           TAG_ask_sub_file_id_of_tag(((OM_tagged_object_s*)b)->tag) != 10;
  });
}

// The same clash in a file without a root object: the new id would come from the root object, so
// the read is refused as a file without one instead of ending in an internal error.
TEST_F(LoadTest, IgnoringBadPointersRefusesADuplicateSubFileIdWithoutARootObject) {
  std::vector<Node> nodes(2);
  nodes[0].next = 1;  // the second node, once the root object is gone
  nodes[1].value = 2;
  of::File twin = file(nodes);
  twin.classes[kRootEntry].count = 0;
  twin.records.erase(twin.records.begin());
  for (of::Record& r : twin.records) r.object -= 1;
  twin.sub_file_ids = {10, 10};
  read_ignoring_bad_pointers(twin.finish(), [&](TAG_file_s*, const testkit::Raised& r,
                                                const std::string&) {
    return r.code == 580109 && has(r.message, "a new id for sub file id 10") &&
           io_->open_handles() == 0;
  });
}

TEST_F(LoadTest, WithoutIgnoringBadPointersTheBadRecordEndsTheRead) {
  std::vector<Node> nodes(3);
  nodes[1].name = {of::ref_code(2)};
  io_->add("part", file(nodes).finish());
  TAG_file_s* f = tag_file();
  const testkit::Raised r = testkit::raised([&] { OM_read_file(f, "part"); });
  EXPECT_EQ(r.code, 580504);
  EXPECT_EQ(object_of(f, 12), nullptr);
}


// A by-class read reads the root's class entry first only when the file lists it first: in a
// damaged file that lists it last, a record that refers to an untagged object the read leaves
// unread has no root to make the object's stub under. The file is refused as corrupt.
TEST_F(LoadTest, AReferenceToAnUnreadUntaggedObjectBeforeTheRootIsCorruptData) {
  std::vector<Node> nodes(1);
  nodes[0].leaf = 1;
  of::File f = file(nodes, {Leaf{7, -1}});
  // The root's entry, record and sub-file id moved to the end: the node is object 0, the leaf
  // object 1, the root object 2.
  std::rotate(f.classes.begin(), f.classes.begin() + 1, f.classes.end());
  const int16_t n_entries = (int16_t)f.classes.size();
  for (of::ClassEntry& e : f.classes)
    if (e.parent >= 0) e.parent = (int16_t)((e.parent + n_entries - 1) % n_entries);
  std::rotate(f.records.begin(), f.records.begin() + 1, f.records.end());
  std::rotate(f.sub_file_ids.begin(), f.sub_file_ids.begin() + 1, f.sub_file_ids.end());
  f.records[0].object = 0;
  f.records[1].object = 1;
  f.records[2].object = 2;
  f.returned_object = 2;
  io_->add("part", f.finish());
  TAG_file_s* tf = tag_file();
  const int classes[] = {node_};
  int count = 0;
  OM_object_s** array = nullptr;
  const testkit::Raised r = testkit::raised(
      [&] { OM_read_file_by_class(nullptr, tf, "part", -1, classes, 0x19, &count, &array); });
  EXPECT_EQ(r.code, OM__code_corrupt) << r.message;
  EXPECT_TRUE(has(r.message, "unread untagged object 1 of class L_leaf before the root object"))
      << r.message;
  EXPECT_EQ(io_->closes, io_->opens);
}

// A file may name any class in its table. A record of a class that no object may be of (an
// uninstantiable one, or the abstract set class, whose set methods only raise internal errors) is
// damage: the read refuses it as corrupt data instead of making an object that a later call on it
// fails on.
TEST_F(LoadTest, ARecordOfAClassThatCannotBeInstantiatedIsCorruptData) {
  for (const char* name : {"OM_set", "OM_versioned_object"}) {
    SCOPED_TRACE(name);
    std::vector<Node> nodes(1);
    of::File f = file(nodes);
    // Object 2, tagged below OM_tagged_object (entry 2), with sub-file id 20.
    f.classes.push_back(of::class_entry("OM", 1, name, 1, 2));
    const int class_id = OM_lookup_class(name);
    std::vector<of::Value> values;
    for (const std::string& stored : stored_names(class_id))
      values.push_back(attribute(class_id, stored.c_str())->type == OM_pointer_type ? of::index(-1)
                                                                                    : of::att_int(0));
    f.records.push_back({2, values});
    f.sub_file_ids.push_back(20);
    const std::string part = std::string("part ") + name;
    io_->add(part, f.finish());
    TAG_file_s* tf = tag_file(part.c_str());
    const testkit::Raised r = testkit::raised([&] { OM_read_file(tf, part.c_str()); });
    EXPECT_EQ(r.code, OM__code_corrupt) << r.message;
    EXPECT_TRUE(has(r.message, name)) << r.message;
    EXPECT_EQ(io_->closes, io_->opens);
  }
}

// The values of a record are read with no frame of another record left over: one left is an
// internal error before anything of the record is read.
TEST_F(LoadTest, TheValueReaderRefusesToStartWithFramesLeft) {
  io_->add("part", file(std::vector<Node>(1)).finish());
  OM_object_s* stale = OM_create_object(leaf_);
  long created = -1;
  OM__file_tables_request_s request;
  request.name = "part";
  request.after_tables = [&](OM_read_data_s* data) {
    OM__start_loading(data);
    OM__note_failed_frame(data, stale, nullptr);
    try {
      OM__load_objects(data);
    } catch (...) {
      created = data->n_created;
      throw;
    }
  };
  OM__file_tables_dump_s dump;
  const testkit::Raised r = testkit::raised([&] { OM__read_file_tables(request, &dump); });
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos, r.message.find("stack not empty")) << r.message;
  EXPECT_EQ(1, created);  // the root object, whose values were not read
}

// A failure three records deep: the diagnostics name the innermost object, its owner and the
// top object being read, before the buffers; with bad pointers ignored the recovery prints them
// too, before it lets the frames go.
class NestedFailureTest : public LoadTest {
 protected:
  void SetUp() override {
    LoadTest::SetUp();
    OM_schema_s* schema = OM_create_schema("D", 1);
    inner_ = OM_create_class(schema, OM_subobject_c, "D_inner");
    OM_create_attribute(inner_, "text", OM_string_type, 0, nullptr, 0, -1);
    mid_ = OM_create_class(schema, OM_subobject_c, "D_mid");
    OM_create_attribute(mid_, "inner", OM_pointer_type, 0, nullptr, OM_subobject_property, -1);
    top_ = OM_create_class(schema, OM_tagged_object_c, "D_top");
    OM_create_attribute(top_, "mid", OM_pointer_type, 0, nullptr, OM_subobject_property, -1);
    for (int id : {inner_, mid_, top_}) OM_initialise_class(id);
  }
  std::string bytes() const {
    of::File f;
    f.classes = {of::class_entry("OM", 1, "OM_root_object", 1), of::class_entry("OM", 1, "OM_object", 0),
                 of::class_entry("OM", 1, "OM_tagged_object", 0, 1),
                 of::class_entry("OM", 1, "OM_subobject", 0, 1), of::class_entry("D", 1, "D_inner", 0, 3),
                 of::class_entry("D", 1, "D_mid", 0, 3), of::class_entry("D", 1, "D_top", 1, 2)};
    of::Root root;
    root.file_head = 1;
    root.name = "part";
    root.next_object_id = 100;
    f.records.push_back({0, of::root_values(root)});
    // A reference code no value has: refused even when bad pointers are ignored.
    f.records.push_back({1, {of::sub(5, {of::sub(4, {of::ref_code(2)})})}});
    f.sub_file_ids = {1, 10};
    return f.finish();
  }
  // The three objects in order after the opening line, and before the buffers.
  static bool names_the_three(const std::string& log) {
    const size_t start = log.find("OM_read_file: error occurred whilst reading\n");
    if (start == std::string::npos) return false;
    const size_t inner = log.find("D_inner", start);
    const size_t owned = log.find("which is immediately owned by\n", start);
    const size_t mid = log.find("D_mid", owned);
    const size_t top_line = log.find("for which the top object being read is\n", start);
    const size_t top = log.find("D_top", top_line);
    const size_t buffers = log.find("main buffer", top);
    return inner < owned && owned < mid && mid < top_line && top_line < top && top < buffers &&
           buffers != std::string::npos;
  }
  int inner_ = 0, mid_ = 0, top_ = 0;
};

TEST_F(NestedFailureTest, TheDiagnosticsNameTheObjectsBeingRead) {
  io_->add("part", bytes());
  log_since();
  const testkit::Raised r = testkit::raised([&] { OM_read_file(tag_file(), "part"); });
  EXPECT_EQ(r.code, 580504) << r.message;
  const std::string log = log_since();
  EXPECT_TRUE(names_the_three(log)) << log;
}

TEST_F(NestedFailureTest, TheRecoveryPrintsTheObjectsBeforeItLetsThemGo) {
  read_ignoring_bad_pointers(bytes(), [&](TAG_file_s* f, const testkit::Raised& r,
                                          const std::string& log) {
    OM_object_s* top = object_of(f, 10);
    return r.code == 0 && has(log, "---- attempting to recover from error 580504\n") &&
           names_the_three(log) && top != nullptr && top->isa == top_;
  });
}

// A root object read from a file joins the world's root objects as the reader makes it, before
// anything of the read (here the per-object function) can ask it for its group; the after-read
// that follows does not put it on the list twice.
bool on_world_list(const OM_root_object_s* root) {
  for (OM_root_object_s* r = OM_next_root_object(nullptr); r != nullptr; r = OM_next_root_object(r))
    if (r == root) return true;
  return false;
}

TEST_F(LoadTest, ARootObjectReadIsOnTheWorldsListFromItsMaking) {
  std::vector<Node> nodes(3);
  io_->add("part", file(nodes, {Leaf{1, 2}}, 4).finish());
  TAG_file_s* f = tag_file();
  const int classes[] = {leaf_};
  struct Seen {
    int roots = 0, listed = 0;
    static void fn(void* data, OM_object_s* object, int*, unsigned**) {
      auto* seen = (Seen*)data;
      if (object->isa != OM_root_object_c) return;
      ++seen->roots;
      if (on_world_list((OM_root_object_s*)object)) ++seen->listed;
    }
  } seen;
  const testkit::Raised r = testkit::raised([&] {
    OM_selective_read_file_with_fn(nullptr, f, "part", -1, classes, Seen::fn, &seen, 0x19);
  });
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_EQ(seen.roots, 1);
  EXPECT_EQ(seen.listed, 1);
  auto* root = (OM_root_object_s*)object_of(f, 1);
  ASSERT_NE(root, nullptr);
  int times = 0;
  for (OM_root_object_s* x = OM_next_root_object(nullptr); x != nullptr; x = OM_next_root_object(x))
    times += x == root ? 1 : 0;
  EXPECT_EQ(times, 1);
  // Deleting it finds it on the list.
  OM_delete_object(root);
  EXPECT_FALSE(on_world_list(root));
}

}  // namespace
