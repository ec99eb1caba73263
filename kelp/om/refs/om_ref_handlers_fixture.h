// A world for the reference-handler, transfer and stub-resolution tests: the stub tests' classes
// and files, a second root object on the stub file with hand-made saves, handlers that record
// every call in order, and a part class with a pointer for nested referencers.
#ifndef KELP_OM_OM_REF_HANDLERS_FIXTURE_H
#define KELP_OM_OM_REF_HANDLERS_FIXTURE_H

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/maps/om_tag_set_class.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/sets/om_hash_set.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_tag_set.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/refs/om_ref_handlers_private.h"
#include "kelp/om/refs/om_stub_fixture.h"
#include "kelp/tag/tag.h"

namespace om_ref_handlers_test {

// One handler call as a handler saw it.
struct HandlerCall {
  std::string what;  // "deleted", "resolved", "done", "before", "after"
  const void* object = nullptr;
  int attribute_id = 0;
  const void* target = nullptr;  // the old or new target; for "deleted" null
  unsigned tag = 0;              // "deleted": the tag told
  int state_or_flag = -1;        // "done": the state; "before"/"after": the flag
  int version = -1;              // "done"
};

// Installs handlers that record their calls for its lifetime; the deleted handler answers
// `answer`, after running `on_deleted` when one is set.
class RecordingHandlers {
 public:
  RecordingHandlers() {
    self() = this;
    OM_ask_ref_handlers(&previous_);
    const OM_ref_handlers_s table = {deleted, resolved, done, before, after};
    OM_set_ref_handlers(&table);
  }
  ~RecordingHandlers() {
    OM_set_ref_handlers(&previous_);
    self() = nullptr;
  }
  RecordingHandlers(const RecordingHandlers&) = delete;
  RecordingHandlers& operator=(const RecordingHandlers&) = delete;

  std::vector<HandlerCall> calls;
  int answer = OM_REF_SET_NULL;
  std::function<void(OM_object_s* object, int attribute_id, unsigned tag)> on_deleted;

  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const HandlerCall& c : calls) n.push_back(c.what);
    return n;
  }

 private:
  static RecordingHandlers*& self() {
    static RecordingHandlers* r = nullptr;
    return r;
  }
  static int deleted(OM_object_s* object, int attribute_id, unsigned tag) {
    self()->calls.push_back({"deleted", object, attribute_id, nullptr, tag});
    if (self()->on_deleted) self()->on_deleted(object, attribute_id, tag);
    return self()->answer;
  }
  static void resolved(OM_object_s* object, int attribute_id, void* old_target) {
    self()->calls.push_back({"resolved", object, attribute_id, old_target});
  }
  static void done(OM_object_s* object, int attribute_id, void* target, OM_ref_state_t state,
                   int version, OM_file_history_s*) {
    self()->calls.push_back({"done", object, attribute_id, target, 0, state, version});
  }
  static void before(OM_object_s* object, int attribute_id, void* old_target, int flag) {
    self()->calls.push_back({"before", object, attribute_id, old_target, 0, flag});
  }
  static void after(OM_object_s* object, int attribute_id, OM_stub_s* stub, int flag) {
    self()->calls.push_back({"after", object, attribute_id, stub, 0, flag});
  }

  OM_ref_handlers_s previous_{};
};

class RefHandlersTest : public om_stub_test::StubTest {
 public:
  void SetUp() override {
    StubTest::SetUp();
    other_root_ = OM_create_root_object(nullptr, other_file_);
    part_ = OM_create_class(nullptr, OM_subobject_c, "HandlerPart");
    part_ptr_ = OM_create_attribute(part_, "target", OM_pointer_type, 0, nullptr, 0, -1);
    OM_initialise_class(part_);
  }
  void TearDown() override {
    OM_set_ref_handlers(nullptr);
    StubTest::TearDown();
  }

  // A holder in the root object (the fixture's own by default) with the object id when given.
  OM_object_s* holder_in(OM_root_object_s* root, unsigned id = 0) {
    auto* o = (OM_object_s*)OM_create_object(c_.holder);
    OM_init_tagged_object((OM_tagged_object_s*)o, root);
    if (id != 0) OM_force_set_object_id(o, id);
    OM_ask_object_tag(o);
    return o;
  }

  // The root's saves, oldest first: save i has cookie 100 + i, time 1000 + i, highest object id
  // 10 * (i + 1) and version i + 1.
  static void give_saves(OM_root_object_s* root, int n) {
    OM_set_array_length(root, ATT_sorted_entries, n, 0, nullptr);
    auto* v = (OM_untyped_pointer_vla_s*)root->sorted_entries;
    const int c = OM_save_audit_trail_entry_c;
    for (int i = 0; i < n; ++i) {
      void* e = OM_create_object(c);
      put(e, c, ATT_save_time, (int32_t)(1000 + i));
      put(e, c, ATT_magic_cookie, (int32_t)(100 + i));
      put(e, c, ATT_max_object_id, (uint32_t)(10 * (i + 1)));
      put(e, c, ATT_version, (uint16_t)(i + 1));
      OM__log_if_unlogged((OM_object_s*)v);
      v->values[i] = e;
    }
  }
  template <class T>
  static void put(void* object, int class_id, int attribute_id, T value) {
    OM__log_if_unlogged((OM_object_s*)object);
    std::memcpy((char*)object + OM_ask_attribute_offset(class_id, attribute_id), &value,
                sizeof value);
  }

  // A stub reference of the field carrying a history of the root's saves for the stub's file.
  OM_stub_reference_s* refer_judged(OM_object_s* object, int attribute_id, OM_stub_s* stub,
                                    OM_root_object_s* saves_of, int version = 0) {
    OM_file_history_s* h =
        OM__create_file_history_of_root(saves_of, TAG_ask_file_id_of_tag(stub->tag));
    OM_stub_reference_s* r = OM__make_stub_reference(object, offset(attribute_id), stub,
                                                     (uint32_t)version, att(attribute_id), h,
                                                     false);
    // The reference holds the only count the history needs.
    return r;
  }

  // A mark of the object heap and of the tags together, and the undo to it.
  struct WorldMark {
    int tags;
    int objects;
  };
  static WorldMark place_mark() {
    const int tags = TAG_place_undo_mark(OM_ask_tag_data_manager_id());
    return {tags, OM_place_undo_mark()};
  }
  static void undo(WorldMark mark) {
    ASSERT_TRUE(OM_undo(mark.objects));
    ASSERT_EQ(0, TAG_undo(OM_ask_tag_data_manager_id(), mark.tags));
  }

  static void check_world() {
    BPM_check_structures();
    TAG_validate_world(false);
  }

  OM_root_object_s* other_root_ = nullptr;
  int part_ = 0;
  int part_ptr_ = 0;
};

// The object back under its tag, as the reader brings back an object it reads for a stub, before
// the stub's references are handed to it.
inline void bring_back_under_tag(OM_object_s* object, unsigned tag) {
  TAG_before_replace_pointer(tag);
  TAG_set_tag_pointer(tag, object);
  OM__log_if_unlogged(object);
  object->om_flags =
      (uint16_t)((object->om_flags & ~OM_tag_passed_to_stub_flag) | OM_owns_tag_flag);
  TAG_after_replace_pointer(tag);
}

// A group class whose public slot 123 answers the file in `answer`, and a group object of it.
class FileGroup {
 public:
  static inline TAG_file_s* answer = nullptr;
  static inline TAG_file_s* asked = nullptr;
  static TAG_file_s* group_file(OM_object_s*, TAG_file_s* file) {
    asked = file;
    return answer;
  }
  OM_object_s* make(const char* class_name, OM_root_object_s* root) {
    answer = nullptr;
    asked = nullptr;
    const int group_class = OM_create_class(nullptr, OM_tagged_object_c, class_name);
    OM_initialise_class(group_class);
    const OM_public_class_descriptor_s* super = OM_ask_class_descriptor(OM_tagged_object_c);
    const auto words = [](uintptr_t bytes, size_t least) {
      return std::max<size_t>(bytes / sizeof(void*), least);
    };
    pub_.assign(words(super->size, 124), nullptr);
    prot_.assign(words(super->protected_descriptor->size, 2), nullptr);
    priv_.assign(words(super->private_descriptor->size, 2), nullptr);
    init_.assign(words(super->init_descriptor->size, 2), nullptr);
    const auto W = (int)sizeof(void*);
    OM_init_class_descriptor(group_class, OM_tagged_object_c, (int)pub_.size() * W, pub_.data(),
                             (int)prot_.size() * W, prot_.data(), (int)priv_.size() * W,
                             priv_.data(), (int)init_.size() * W, init_.data(), 0, nullptr);
    pub_[123] = reinterpret_cast<void*>(&group_file);
    OM_object_s* group = OM_create_object(group_class);
    OM_init_tagged_object((OM_tagged_object_s*)group, root);
    OM__set_object_descriptor(group);
    return group;
  }

 private:
  std::vector<void*> pub_, prot_, priv_, init_;
};

// A kind of set whose members may be unloaded: how it is made near an object, the array and
// attribute its slots lie in, and its consistency check (none for OM_tag_set).
struct SetKind {
  const char* name;
  OM_set_s* (*make)(OM_object_s* near_object);
  OM_object_s* (*slots)(OM_set_s* set);
  // The member's slot in the array, -1 when it holds none.
  int (*slot)(OM_set_s* set, OM_object_s* member);
  const OM_attribute_s* (*attribute)();
  int (*check)(OM_set_s* set, OM_check_control_s* control);
};

inline int pointer_slot(const OM_pointer_vla_s* table, const OM_object_s* member) {
  for (int i = 0; i < table->number_of_elements; ++i)
    if (table->values[i] == member) return i;
  return -1;
}

// The two-function sets: the member array, a member's slot in it, its attribute, the check.
struct TwoHash {
  static OM_object_s* slots(OM_set_s* s) { return (OM_object_s*)((OM_2hash_set_s*)s)->table_object; }
  static int slot(OM_set_s* s, OM_object_s* m) {
    return pointer_slot(((OM_2hash_set_s*)s)->table_object, m);
  }
  static const OM_attribute_s* attribute() {
    return OM_ask_attribute_p(OM_2hash_set_c, ATT_table_object);
  }
  static int check(OM_set_s* s, OM_check_control_s* control) {
    return (int)OM_2hash_set_check(s, control);
  }
};

inline const SetKind kSetKinds[] = {
    {"OM_hash_set", [](OM_object_s* near) { return OM_create_hash_set(near, 0); },
     [](OM_set_s* s) { return (OM_object_s*)((OM_hash_set_s*)s)->table_object; },
     [](OM_set_s* s, OM_object_s* m) {
       return pointer_slot(((OM_hash_set_s*)s)->table_object, m);
     },
     []() -> const OM_attribute_s* {
       return OM_ask_attribute_p(OM_hash_set_c, ATT_table_object__OM_BASIC9044);
     },
     OM_hash_set_check},
    {"OM_2hash_set",
     [](OM_object_s* near) {
       return OM_create_2hash_set(near, OM_lookup_function_t("OM_set_lookup_identity"),
                                  OM_lookup_function_t("OM_set_compare_identity"),
                                  OM_lookup_function_t("OM_hash_identity"),
                                  OM_lookup_function_t("OM_hash_identity"), 0);
     },
     TwoHash::slots, TwoHash::slot, TwoHash::attribute, TwoHash::check},
    {"tag set", [](OM_object_s* near) { return OM_create_tag_set(near); }, TwoHash::slots,
     TwoHash::slot, TwoHash::attribute, TwoHash::check},
    {"OM_tag_set", [](OM_object_s* near) { return OM__create_tag_set_object(near); },
     [](OM_set_s* s) { return (OM_object_s*)((OM__tag_set_s*)s)->entries; },
     [](OM_set_s* s, OM_object_s* m) {
       const OM_tag_vla_s* entries = ((OM__tag_set_s*)s)->entries;
       for (int i = 0; i < entries->number_of_elements; ++i)
         if (entries->values[i] == OM_ask_object_tag_noalloc(m)) return i;
       return -1;
     },
     []() -> const OM_attribute_s* {
       return OM_ask_attribute_p(OM_tag_set_c, ATT_entries__OM_BASIC3900);
     },
     nullptr},
};

// The byte offset of the member's slot in the set's array, -1 when it holds none.
inline int set_slot_offset(const SetKind& kind, OM_set_s* set, OM_object_s* member) {
  const int slot = kind.slot(set, member);
  int fixed = 0, element = 0;
  if (slot < 0 || !OM__ask_vla_layout(kind.slots(set)->isa, &fixed, &element)) return -1;
  return fixed + element * slot;
}

// The consistency check's text; empty for a sound set and for a kind without a check.
inline std::string set_check_text(const SetKind& kind, OM_set_s* set) {
  std::string text;
  if (kind.check == nullptr) return text;
  OM_check_control_s control = om_stub_test::string_control(&text);
  kind.check(set, &control);
  return text;
}

// Starts the object manager for its sets over a fixture of the reference tests.
template <class Base>
class WithSets : public Base {
 public:
  void SetUp() override {
    Base::SetUp();
    OM_init_module();
  }
  void TearDown() override {
    OM_exit_module();
    Base::TearDown();
  }

  // A set of the kind in the fixture's file holding n new holders of the other root object,
  // their object ids counted on from *next_id.
  OM_set_s* set_of_holders(const SetKind& kind, int n, unsigned* next_id,
                           std::vector<OM_object_s*>* members) {
    OM_set_s* set = kind.make(this->holder());
    for (int i = 0; i < n; ++i) {
      members->push_back(this->holder_in(this->other_root_, (*next_id)++));
      OM_insert_into_set(set, members->back());
    }
    return set;
  }
  // The set holds the object, is sound, and lets it go, sound still, with n members left.
  static void expect_holds_then_lets_go(const SetKind& kind, OM_set_s* set, OM_object_s* object,
                                        int n) {
    EXPECT_TRUE(OM_is_member_of_set(set, object));
    EXPECT_EQ("", set_check_text(kind, set));
    EXPECT_TRUE(OM_delete_from_set(set, object));
    EXPECT_EQ(n, OM_sizeof_set(set));
    EXPECT_EQ("", set_check_text(kind, set));
    Base::check_world();
  }
  // Puts a stub for the member in its slot, as the unloading of the member's file does, and
  // answers the stub.
  OM_stub_s* unload_member(const SetKind& kind, OM_set_s* set, OM_object_s* member) {
    const unsigned tag = OM_ask_object_tag(member);
    const int offset = set_slot_offset(kind, set, member);
    EXPECT_GE(offset, 0);
    OM_create_stub_ref_for_object((OM_object_s*)set, kind.slots(set), offset, this->other_root_,
                                  tag, member, 0, kind.attribute(), false);
    auto* stub = (OM_stub_s*)TAG_ask_pointer_of_tag(tag);
    EXPECT_TRUE(OM_is_stub(stub));
    return stub;
  }
};

}  // namespace om_ref_handlers_test

#endif
