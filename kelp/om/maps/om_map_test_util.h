// For the map tests: a world with the object manager started, a file with tagged things to use
// as object and tag keys and values, and typed calls of a map's methods through its slots.
#ifndef KELP_OM_MAPS_OM_MAP_TEST_UTIL_H
#define KELP_OM_MAPS_OM_MAP_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "kelp/om/maps/om_init.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/maps/om_maps_schema.h"
#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/methods/om_methodic_testutil.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/sets/om_set_testutil.h"
#include "kelp/tag/tag.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world.h"
#include "testkit/om/meta_world_test.h"

namespace om_map_test {

using omtest::CapturedCheck;
// The address as the library's messages print it.
inline std::string pointer_text(const void* p) { return om_methodic_test::address(p); }

// A host's class over a class with methods: descriptors sized as the superclass's, the public
// slots given replaced. A slot may be replaced later through pub.
struct Subclass {
  int id = 0;
  std::vector<void*> pub, prot, priv, init;

  void make(int superclass, const char* name, std::initializer_list<std::pair<int, void*>> slots) {
    id = OM_create_class(nullptr, superclass, name);
    OM_initialise_class(id);
    const OM_public_class_descriptor_s* super = OM_ask_class_descriptor(superclass);
    const auto words = [](uintptr_t bytes) { return std::max<size_t>(bytes / sizeof(void*), 2); };
    pub.assign(words(super->size), nullptr);
    prot.assign(words(super->protected_descriptor->size), nullptr);
    priv.assign(words(super->private_descriptor->size), nullptr);
    init.assign(words(super->init_descriptor->size), nullptr);
    const auto W = (int)sizeof(void*);
    OM_init_class_descriptor(id, superclass, (int)pub.size() * W, pub.data(),
                             (int)prot.size() * W, prot.data(), (int)priv.size() * W, priv.data(),
                             (int)init.size() * W, init.data(), 0, nullptr);
    for (const auto& [slot, fn] : slots) pub[(size_t)slot] = fn;
  }
};

class MapTest : public testkit::om::WorldClassesTest {
 protected:
  void SetUp() override {
    WorldClassesTest::SetUp();
    testkit::om::boot_meta_world();
    OM_init_module();
    thing_class_ = OM_create_class(nullptr, OM_tagged_object_c, "MapThing");
    OM_initialise_class(thing_class_);
    file_ = TAG_create_file(OM_ask_tag_data_manager_id(), "map_home");
    root_ = OM_create_root_object(nullptr, file_);
  }
  void TearDown() override {
    OM_exit_module();
    WorldClassesTest::TearDown();
  }

  // A new tagged object of the fixture's file.
  OM_object_s* thing() {
    auto* o = OM_create_object(thing_class_);
    OM_init_tagged_object((OM_tagged_object_s*)o, root_);
    return o;
  }
  std::vector<OM_object_s*> things(int n) {
    std::vector<OM_object_s*> v;
    for (int i = 0; i < n; ++i) v.push_back(thing());
    return v;
  }

  int thing_class_ = 0;
  TAG_file_s* file_ = nullptr;
  OM_root_object_s* root_ = nullptr;
};

// Typed calls through the map's public slots.
template <class K, class V>
void insert(OM_index_for_map_s* m, K k, V v) {
  om_map::pub<void (*)(OM_index_for_map_s*, K, V)>(m, OM_map_insert_slot)(m, k, v);
}
template <class K, class V>
void replace(OM_index_for_map_s* m, K k, V v) {
  om_map::pub<void (*)(OM_index_for_map_s*, K, V)>(m, OM_map_replace_slot)(m, k, v);
}
template <class V, class K>
V lookup(OM_index_for_map_s* m, K k) {
  return om_map::pub<V (*)(OM_index_for_map_s*, K)>(m, OM_map_lookup_slot)(m, k);
}
template <class K>
void remove(OM_index_for_map_s* m, K k) {
  om_map::pub<void (*)(OM_index_for_map_s*, K)>(m, OM_map_delete_slot)(m, k);
}
template <class K>
bool contains_key(OM_index_for_map_s* m, K k) {
  return om_map::pub<bool (*)(OM_index_for_map_s*, K)>(m, OM_map_contains_key_slot)(m, k);
}
inline int size_of(OM_index_for_map_s* m) {
  return om_map::pub<int (*)(OM_index_for_map_s*)>(m, OM_map_sizeof_slot)(m);
}
template <class K, class V>
int flatten(OM_index_for_map_s* m, K** keys, V** values) {
  return om_map::pub<int (*)(OM_index_for_map_s*, K**, V**)>(m, OM_map_flatten_slot)(m, keys,
                                                                                    values);
}
template <class K, class V>
bool for_all(OM_index_for_map_s* m, bool (*fn)(K, V, void*), void* data) {
  return om_map::pub<bool (*)(OM_index_for_map_s*, bool (*)(K, V, void*), void*)>(
      m, OM_map_for_all_slot)(m, fn, data);
}
template <class K>
K lookup_backwards(OM_index_for_map_s* m, OM_object_s* o) {
  return om_map::pub<K (*)(OM_index_for_map_s*, OM_object_s*)>(m, OM_map_lookup_backwards_slot)(m,
                                                                                               o);
}
inline bool contains_value(OM_index_for_map_s* m, OM_object_s* o) {
  return om_map::pub<bool (*)(OM_index_for_map_s*, OM_object_s*)>(m, OM_map_contains_value_slot)(
      m, o);
}
inline void delete_backwards(OM_index_for_map_s* m, OM_object_s* o) {
  om_map::pub<void (*)(OM_index_for_map_s*, OM_object_s*)>(m, OM_map_delete_backwards_slot)(m, o);
}
// The bimap check's text, through its own part (slot 49) or the whole cascade (slot 48); empty
// when it finds nothing.
inline std::string check_text(OM_index_for_map_s* m, int slot = 49) {
  CapturedCheck check;
  om_map::pub<int (*)(void*, OM_check_control_s*)>(m, slot)(m, &check.control);
  return check.text;
}


}  // namespace om_map_test

#endif
