// Test classes made at run time in the booted world for the reference operations: a tagged
// class with pointer, tag, link-set, Two-Way, SubObject, array and optional attributes, and a
// part below OM_subobject; their objects live in root objects with tag files of their own.
#ifndef KELP_OM_OM_REFERENCE_FIXTURE_H
#define KELP_OM_OM_REFERENCE_FIXTURE_H

#include <cstdint>
#include <cstring>

#include "kelp/bpm/bpm.h"
#include "kelp/om/om.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/tag/tag.h"
#include "testkit/om/meta_world_test.h"

namespace om_reference_test {

struct RefClasses {
  int thing = 0, other = 0, part = 0;
  // Attributes of thing.
  int ptr = 0;        // pointer, Two-Way
  int tag = 0;        // tag, Two-Way
  int plain = 0;      // pointer
  int plain_tag = 0;  // tag
  int links = 0;      // link set, Two-Way
  int sub = 0;        // pointer, SubObject
  int opt_ptr = 0;    // pointer, optional, Two-Way
  int opt_tag = 0;    // tag, optional, Two-Way
  int opt_links = 0;  // link set, optional, Two-Way
  int opt_parts = 0;  // pointer, optional, one variable dimension, SubObject
  int ptrs = 0;       // pointer, one variable dimension, Two-Way
  int tags = 0;       // tag, one variable dimension, Two-Way
  int four = 0;       // pointer, one fixed dimension of 4
  int rows = 0;       // pointer, a fixed dimension of 2 over a variable one
  int parts = 0;      // pointer, one variable dimension, SubObject
  int ki = 0;         // ki tag
  int kis = 0;        // ki tag, one fixed dimension of 3
  int raw = 0;        // untyped pointer
  int count = 0;      // int
  // Attributes of part.
  int part_ptr = 0;   // pointer, Two-Way
  int part_ki = 0;    // ki tag
};

inline RefClasses make_ref_classes() {
  RefClasses c;
  c.thing = OM_create_class(nullptr, OM_tagged_object_c, "RefThing");
  c.other = OM_create_class(nullptr, OM_tagged_object_c, "RefOther");
  c.part = OM_create_class(nullptr, OM_subobject_c, "RefPart");
  const int variable[] = {-1};
  const int four[] = {4};
  const int three[] = {3};
  const int rows[] = {2, -1};
  const int two_way = OM_two_way_property;
  const int optional = OM_optional_property;
  const int sub = OM_subobject_property;
  c.ptr = OM_create_attribute(c.thing, "ptr", OM_pointer_type, 0, nullptr, two_way, -1);
  c.tag = OM_create_attribute(c.thing, "tag_ref", OM_tag_type, 0, nullptr, two_way, -1);
  c.plain = OM_create_attribute(c.thing, "plain", OM_pointer_type, 0, nullptr, 0, -1);
  c.plain_tag = OM_create_attribute(c.thing, "plain_tag", OM_tag_type, 0, nullptr, 0, -1);
  c.links = OM_create_attribute(c.thing, "links", OM_relation_type, 0, nullptr, two_way, -1);
  c.sub = OM_create_attribute(c.thing, "sub", OM_pointer_type, 0, nullptr, sub, -1);
  c.opt_ptr =
      OM_create_attribute(c.thing, "opt_ptr", OM_pointer_type, 0, nullptr, optional | two_way, -1);
  c.opt_tag =
      OM_create_attribute(c.thing, "opt_tag", OM_tag_type, 0, nullptr, optional | two_way, -1);
  c.opt_links = OM_create_attribute(c.thing, "opt_links", OM_relation_type, 0, nullptr,
                                    optional | two_way, -1);
  c.opt_parts =
      OM_create_attribute(c.thing, "opt_parts", OM_pointer_type, 1, variable, optional | sub, -1);
  c.ptrs = OM_create_attribute(c.thing, "ptrs", OM_pointer_type, 1, variable, two_way, -1);
  c.tags = OM_create_attribute(c.thing, "tags", OM_tag_type, 1, variable, two_way, -1);
  c.four = OM_create_attribute(c.thing, "four", OM_pointer_type, 1, four, 0, -1);
  c.rows = OM_create_attribute(c.thing, "rows", OM_pointer_type, 2, rows, 0, -1);
  c.parts = OM_create_attribute(c.thing, "parts", OM_pointer_type, 1, variable, sub, -1);
  c.ki = OM_create_attribute(c.thing, "ki", OM_ki_tag_type, 0, nullptr, 0, -1);
  c.kis = OM_create_attribute(c.thing, "kis", OM_ki_tag_type, 1, three, 0, -1);
  c.raw = OM_create_attribute(c.thing, "raw", OM_u_pointer_type, 0, nullptr, 0, -1);
  c.count = OM_create_attribute(c.thing, "count", OM_int_type, 0, nullptr, 0, -1);
  c.part_ptr = OM_create_attribute(c.part, "part_ptr", OM_pointer_type, 0, nullptr, two_way, -1);
  c.part_ki = OM_create_attribute(c.part, "part_ki", OM_ki_tag_type, 0, nullptr, 0, -1);
  OM_initialise_class(c.thing);
  OM_initialise_class(c.other);
  OM_initialise_class(c.part);
  return c;
}

// A booted world with the classes, a root object on a tag file of its own, a second root object
// on another file, and a file that holds stubs.
class ReferenceTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    c_ = make_ref_classes();
    file_ = TAG_create_file(OM_ask_tag_data_manager_id(), "reference home");
    root_ = OM_create_root_object(nullptr, file_);
    second_file_ = TAG_create_file(OM_ask_tag_data_manager_id(), "reference second");
    second_root_ = OM_create_root_object(nullptr, second_file_);
    stub_file_ = TAG_create_file(OM_ask_tag_data_manager_id(), "reference stubs");
  }

  // A new object of the class (thing by default) in a root object (the first by default).
  OM_object_s* make(int class_id = 0, OM_root_object_s* root = nullptr) {
    OM_object_s* o = OM_create_object(class_id != 0 ? class_id : c_.thing);
    OM_init_tagged_object((OM_tagged_object_s*)o, root != nullptr ? root : root_);
    return o;
  }
  // A new part, owned once a SubObject attribute is given it.
  OM_object_s* make_part() { return OM_create_object(c_.part); }
  // An inter-file stub for a new tag of the stub file, the tag resolving to the stub.
  OM_stub_s* stub() {
    const unsigned tag = TAG_create_tag_for_pointer(stub_file_, ++next_id_, 0, nullptr);
    OM_stub_s* s = OM__create_inter_file_stub(tag);
    TAG_set_tag_pointer(tag, s);
    return s;
  }

  unsigned tag_of(const OM_object_s* o) { return OM_ask_object_tag(o); }
  const OM_attribute_s* att(int attribute_id, int class_id = 0) {
    return OM_ask_attribute_p(class_id != 0 ? class_id : c_.thing, attribute_id);
  }
  int offset(int attribute_id) { return att(attribute_id)->offset; }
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
  // The holder of an optional attribute of a thing, made when asked.
  OM_opt_att_value_s* holder(OM_object_s* o, int attribute_id, bool create = false) {
    return OM__find_opt_att_value(o, OM__ask_class(o->isa), att(attribute_id), create);
  }
  bool refers(OM_object_s* from, OM_object_s* to, int attribute_id, int class_id = 0) {
    return BPM_has_reference(from, to, att(attribute_id, class_id));
  }
  // The world's structures after a change: the back pointers and the tag tables.
  static void check_world() {
    BPM_check_structures();
    TAG_validate_world(false);
  }

  // A new tagged class with one attribute: a variable array of the type.
  static int make_array_class(const char* name, int type, int* attribute) {
    const int variable[] = {-1};
    const int k = OM_create_class(nullptr, OM_tagged_object_c, name);
    *attribute = OM_create_attribute(k, "values", type, 1, variable, 0, -1);
    OM_initialise_class(k);
    return k;
  }
  // Damages the array's count so that it runs over the free block just behind the array, and
  // answers the count to put back. The heap's own walk, which sizes an object by its count,
  // stays in step and steps over the free block; only a walk of the elements that trusts the
  // count reads freed memory. -1 when no free block follows the array.
  static int lengthen_over_free_block(OM_variable_object_s* array) {
    int fixed = 0, element = 0;
    if (!OM__ask_vla_layout(array->isa, &fixed, &element) || element <= 0) return -1;
    const int size = OM_ask_object_system_size((OM_object_s*)array);
    const auto* next = (const OM_object_s*)((const char*)array + size);
    if (next->isa != OM_not_in_use) return -1;
    const unsigned free_size = OM__free_block_size(next);
    const int64_t room = (int64_t)size + free_size - fixed;
    if (room % element != 0 || room / element > INT32_MAX) return -1;
    const int count = array->number_of_elements;
    array->number_of_elements = (int)(room / element);
    if (OM_ask_object_system_size((OM_object_s*)array) != size + (int)free_size) {
      array->number_of_elements = count;
      return -1;
    }
    return count;
  }

  RefClasses c_;
  TAG_file_s* file_ = nullptr;
  TAG_file_s* second_file_ = nullptr;
  TAG_file_s* stub_file_ = nullptr;
  OM_root_object_s* root_ = nullptr;
  OM_root_object_s* second_root_ = nullptr;
  unsigned next_id_ = 100;
};

}  // namespace om_reference_test

#endif
