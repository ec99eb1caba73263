// Test classes and a world for the stub and file-history tests: a tagged class with pointer,
// tag, Two-Way, SubObject and array attributes, whose objects live in root objects with tag
// files.
#ifndef KELP_OM_OM_STUB_FIXTURE_H
#define KELP_OM_OM_STUB_FIXTURE_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/tag/tag.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world_test.h"

namespace om_stub_test {

// A check control that gathers what a check prints into a string.
inline int vprint_to_string(void* destination, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  if (n < 0) return n;
  std::string line((size_t)n + 1, '\0');
  std::vsnprintf(line.data(), line.size(), format, args);
  *static_cast<std::string*>(destination) += line.c_str();
  return n;
}
inline OM_check_control_s string_control(std::string* text) {
  return {text, testkit::print_to_string, vprint_to_string, 0};
}

struct StubClasses {
  int holder = 0, part = 0;
  int ptr = 0;    // pointer
  int ptr2 = 0;   // pointer
  int tag = 0;    // tag
  int peer = 0;   // pointer, Two-Way
  int sub = 0;    // pointer, SubObject
  int ptrs = 0;   // pointer, one variable dimension
  int four = 0;   // pointer, one fixed dimension of 4
  int tags = 0;   // tag, one variable dimension
};

inline StubClasses make_stub_classes() {
  StubClasses c;
  c.holder = OM_create_class(nullptr, OM_tagged_object_c, "StubHolder");
  c.part = OM_create_class(nullptr, OM_subobject_c, "StubPart");
  const int variable[] = {-1};
  const int four[] = {4};
  c.ptr = OM_create_attribute(c.holder, "ptr", OM_pointer_type, 0, nullptr, 0, -1);
  c.ptr2 = OM_create_attribute(c.holder, "ptr2", OM_pointer_type, 0, nullptr, 0, -1);
  c.tag = OM_create_attribute(c.holder, "tag_field", OM_tag_type, 0, nullptr, 0, -1);
  c.peer = OM_create_attribute(c.holder, "peer", OM_pointer_type, 0, nullptr, OM_two_way_property,
                               -1);
  c.sub = OM_create_attribute(c.holder, "sub", OM_pointer_type, 0, nullptr, OM_subobject_property,
                              -1);
  c.ptrs = OM_create_attribute(c.holder, "ptrs", OM_pointer_type, 1, variable, 0, -1);
  c.four = OM_create_attribute(c.holder, "four", OM_pointer_type, 1, four, 0, -1);
  c.tags = OM_create_attribute(c.holder, "tags", OM_tag_type, 1, variable, 0, -1);
  OM_initialise_class(c.holder);
  OM_initialise_class(c.part);
  return c;
}

class StubTest : public testkit::om::MetaWorldTest {
 public:
  void SetUp() override {
    MetaWorldTest::SetUp();
    c_ = make_stub_classes();
    file_ = TAG_create_file(OM_ask_tag_data_manager_id(), "stub_home");
    root_ = OM_create_root_object(nullptr, file_);
    other_file_ = TAG_create_file(OM_ask_tag_data_manager_id(), "stub_other");
  }

  // A holder in the fixture's root object.
  OM_object_s* holder() {
    auto* o = (OM_object_s*)OM_create_object(c_.holder);
    OM_init_tagged_object((OM_tagged_object_s*)o, root_);
    return o;
  }
  const OM_attribute_s* att(int id) const { return OM_ask_attribute_p(c_.holder, id); }
  int offset(int id) const { return OM_ask_attribute_offset(c_.holder, id); }

  // An inter-file stub for a new tag of the other file, the tag resolving to the stub.
  OM_stub_s* stub_with_tag(TAG_file_s* file = nullptr) {
    const unsigned tag =
        TAG_create_tag_for_pointer(file != nullptr ? file : other_file_, ++next_id_, 0, nullptr);
    OM_stub_s* stub = OM__create_inter_file_stub(tag);
    TAG_set_tag_pointer(tag, stub);
    return stub;
  }

  OM_stub_reference_s* refer(OM_object_s* object, int attribute_id, OM_stub_s* stub,
                             uint32_t version = 0) {
    return OM__make_stub_reference(object, offset(attribute_id), stub, version, att(attribute_id),
                                   nullptr, false);
  }

  static void* pointer_at(const void* object, int off) {
    void* p = nullptr;
    std::memcpy(&p, (const char*)object + off, sizeof p);
    return p;
  }
  static uint32_t tag_at(const void* object, int off) {
    uint32_t t = 0;
    std::memcpy(&t, (const char*)object + off, sizeof t);
    return t;
  }
  static int instances(int class_id) { return OM_ask_world()->object_counts->values[class_id]; }

  StubClasses c_;
  TAG_file_s* file_ = nullptr;
  TAG_file_s* other_file_ = nullptr;
  OM_root_object_s* root_ = nullptr;
  unsigned next_id_ = 100;
};

}  // namespace om_stub_test

#endif
