// Counting reference hooks for tests: every back-pointer and stub-reference call the object
// manager makes is recorded in order, and none changes anything.
#ifndef KELP_OM_OM_ACCESS_HOOKS_TESTUTIL_H
#define KELP_OM_OM_ACCESS_HOOKS_TESTUTIL_H

#include <cstdio>
#include <string>
#include <vector>

#include "kelp/om/access/om_access_hooks.h"

namespace om_access_test {

struct HookCall {
  std::string what;  // "add", "remove", "delete_stub", "create_stub", "fixup_stub"
  const void* first = nullptr;   // owner, or the stub
  const void* second = nullptr;  // target, or the object of the field
  const void* attribute = nullptr;
  int offset = -1;
  const void* new_object = nullptr;
  int new_offset = -1;

  bool operator==(const HookCall& other) const {
    return what == other.what && first == other.first && second == other.second &&
           attribute == other.attribute && offset == other.offset &&
           new_object == other.new_object && new_offset == other.new_offset;
  }
};

inline std::string describe(const HookCall& c) {
  char text[256];
  std::snprintf(text, sizeof text, "%s(%p, %p, att %p, off %d, %p, %d)", c.what.c_str(), c.first,
                c.second, c.attribute, c.offset, c.new_object, c.new_offset);
  return text;
}

inline std::string describe(const std::vector<HookCall>& calls) {
  std::string text;
  for (const HookCall& c : calls) text += describe(c) + "\n";
  return text;
}

// Installs itself for its lifetime and puts the previous table back.
class CountingHooks {
 public:
  CountingHooks() {
    active() = this;
    previous_ = OM__set_reference_hooks(&table_);
  }
  ~CountingHooks() {
    OM__set_reference_hooks(previous_);
    active() = nullptr;
  }
  CountingHooks(const CountingHooks&) = delete;
  CountingHooks& operator=(const CountingHooks&) = delete;

  std::vector<HookCall> calls;

 private:
  static CountingHooks*& active() {
    static CountingHooks* hooks = nullptr;
    return hooks;
  }
  static void record(HookCall call) { active()->calls.push_back(call); }
  static void add(OM_object_s* owner, OM_object_s* target, const OM_attribute_s* attribute) {
    record({"add", owner, target, attribute});
  }
  static void remove(OM_object_s* owner, OM_object_s* target, const OM_attribute_s* attribute) {
    record({"remove", owner, target, attribute});
  }
  static void delete_stub(OM_stub_s* stub, OM_object_s* object, int offset) {
    record({"delete_stub", stub, object, nullptr, offset});
  }
  static OM_stub_reference_s* create_stub(OM_object_s* object, int offset, OM_stub_s* stub,
                                          uint32_t, const OM_attribute_s* attribute,
                                          OM_file_history_s*, bool) {
    record({"create_stub", stub, object, attribute, offset});
    return nullptr;
  }
  static void fixup_stub(OM_stub_s* stub, OM_object_s* old_object, int old_offset,
                         OM_object_s* new_object, int new_offset) {
    record({"fixup_stub", stub, old_object, nullptr, old_offset, new_object, new_offset});
  }

  const OM__reference_hooks_s table_ = {add, remove, delete_stub, create_stub, fixup_stub};
  const OM__reference_hooks_s* previous_ = nullptr;
};

// The back-pointer calls do nothing for its lifetime, the stub calls go where they went: for
// fixtures whose Two-Way targets are untagged objects, which the back-pointer manager, keeping
// its records under tags, cannot serve.
class UntrackedBackPointers {
 public:
  UntrackedBackPointers() {
    previous_ = OM__ask_reference_hooks();
    table_ = *previous_;
    table_.add_reference = none;
    table_.remove_reference = none;
    OM__set_reference_hooks(&table_);
  }
  ~UntrackedBackPointers() { OM__set_reference_hooks(previous_); }
  UntrackedBackPointers(const UntrackedBackPointers&) = delete;
  UntrackedBackPointers& operator=(const UntrackedBackPointers&) = delete;

 private:
  static void none(OM_object_s*, OM_object_s*, const OM_attribute_s*) {}
  OM__reference_hooks_s table_{};
  const OM__reference_hooks_s* previous_ = nullptr;
};

}  // namespace om_access_test

#endif
