// Test classes made at run time in the booted world for the back-pointer manager and the tag
// family: a tagged class with Two-Way pointer and tag attributes, plain, restricted, array and
// optional tag attributes, and a second tagged class; their objects live in a root object with a
// tag file, since an object is given its tag from its file.
#ifndef KELP_OM_OM_TAG_FIXTURE_H
#define KELP_OM_OM_TAG_FIXTURE_H

#include <cstring>

#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/om.h"
#include "kelp/tag/tag.h"
#include "testkit/om/meta_world_test.h"

namespace om_tag_test {

struct TagClasses {
  int thing = 0, other = 0;
  // Attributes of thing.
  int friend_ = 0;     // pointer, Two-Way
  int ref = 0;         // tag, Two-Way
  int plain = 0;       // tag
  int only_other = 0;  // tag, Two-Way, restricted to the other class
  int refs = 0;        // tag, one variable dimension, Two-Way
  int fixed = 0;       // tag, one fixed dimension of 3, Two-Way
  int grid = 0;        // tag, a variable dimension of rows of 2, Two-Way
  int opt_ref = 0;     // tag, optional, Two-Way
  int opt_refs = 0;    // tag, optional, one variable dimension, Two-Way
  int count = 0;       // int
  int counts = 0;      // int, one variable dimension
  int links = 0;       // pointer, one variable dimension, Two-Way
};

inline TagClasses make_tag_classes() {
  TagClasses c;
  c.thing = OM_create_class(nullptr, OM_tagged_object_c, "TagThing");
  c.other = OM_create_class(nullptr, OM_tagged_object_c, "TagOther");
  const int variable[] = {-1};
  const int three[] = {3};
  const int rows[] = {-1, 2};
  const int two_way = OM_two_way_property;
  c.friend_ = OM_create_attribute(c.thing, "friend", OM_pointer_type, 0, nullptr, two_way, -1);
  c.ref = OM_create_attribute(c.thing, "ref", OM_tag_type, 0, nullptr, two_way, -1);
  c.plain = OM_create_attribute(c.thing, "plain", OM_tag_type, 0, nullptr, 0, -1);
  c.only_other =
      OM_create_attribute(c.thing, "only_other", OM_tag_type, 0, nullptr, two_way, c.other);
  c.refs = OM_create_attribute(c.thing, "refs", OM_tag_type, 1, variable, two_way, -1);
  c.fixed = OM_create_attribute(c.thing, "fixed", OM_tag_type, 1, three, two_way, -1);
  c.grid = OM_create_attribute(c.thing, "grid", OM_tag_type, 2, rows, two_way, -1);
  c.opt_ref = OM_create_attribute(c.thing, "opt_ref", OM_tag_type, 0, nullptr,
                                  OM_optional_property | two_way, -1);
  c.opt_refs = OM_create_attribute(c.thing, "opt_refs", OM_tag_type, 1, variable,
                                   OM_optional_property | two_way, -1);
  c.count = OM_create_attribute(c.thing, "count", OM_int_type, 0, nullptr, 0, -1);
  c.counts = OM_create_attribute(c.thing, "counts", OM_int_type, 1, variable, 0, -1);
  c.links = OM_create_attribute(c.thing, "links", OM_pointer_type, 1, variable, two_way, -1);
  OM_initialise_class(c.thing);
  OM_initialise_class(c.other);
  return c;
}

// A booted world with the classes and a root object on a tag file of its own.
class TaggedWorldTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    c_ = make_tag_classes();
    file_ = TAG_create_file(OM_ask_tag_data_manager_id(), "tagged test file");
    root_ = OM_create_root_object(nullptr, file_);
  }

  // A new object of the class in the test file; it has no tag until one is asked for.
  OM_object_s* make(int class_id = 0) {
    OM_object_s* o = OM_create_object(class_id != 0 ? class_id : c_.thing);
    OM_init_tagged_object((OM_tagged_object_s*)o, root_);
    return o;
  }
  unsigned tag_of(const OM_object_s* o) { return OM_ask_object_tag(o); }
  const OM_attribute_s* att(int attribute_id, int class_id = 0) {
    return OM_ask_attribute_p(class_id != 0 ? class_id : c_.thing, attribute_id);
  }
  // The raw tag in a simple field.
  unsigned field(const OM_object_s* o, int attribute_id) {
    uint32_t t = 0;
    std::memcpy(&t, (const char*)o + att(attribute_id)->offset, sizeof t);
    return t;
  }

  TagClasses c_;
  TAG_file_s* file_ = nullptr;
  OM_root_object_s* root_ = nullptr;
};

}  // namespace om_tag_test

#endif
