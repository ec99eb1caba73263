// Test classes made at run time in the meta world for the typed-access, deletion and holder
// tests: an owner below OM_storable_object with owned arrays, strings, subobjects, Two-Way
// pointers and optional attributes, and a part below OM_subobject.
#ifndef KELP_OM_OM_ACCESS_FIXTURE_H
#define KELP_OM_OM_ACCESS_FIXTURE_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/methods/om_methodic_testutil.h"
#include "kelp/om/om.h"
#include "testkit/om/meta_world_test.h"

namespace om_access_test {

struct AccessClasses {
  int owner = 0, part = 0, peer = 0;
  // Attributes of the owner.
  int names = 0;      // string, one variable dimension
  int sub = 0;        // pointer, SubObject
  int friend_ = 0;    // pointer, Two-Way
  int parts = 0;      // pointer, one variable dimension, SubObject
  int links = 0;      // pointer, one variable dimension, Two-Way
  int watched = 0;    // int, one variable dimension, traversed on deletion
  int opt_int = 0;    // int, optional
  int opt_ptr = 0;    // pointer, optional, Two-Way
  int opt_parts = 0;  // pointer, optional, one fixed dimension of 4, SubObject
  int count = 0;      // int
  int raw = 0;        // u_pointer
  int peer_only = 0;  // int, of the peer class only
};

inline AccessClasses make_access_classes() {
  AccessClasses c;
  c.owner = OM_create_class(nullptr, OM_storable_object_c, "AccessOwner");
  c.part = OM_create_class(nullptr, OM_subobject_c, "AccessPart");
  c.peer = OM_create_class(nullptr, OM_storable_object_c, "AccessPeer");
  const int variable[] = {-1};
  const int four[] = {4};
  c.names = OM_create_attribute(c.owner, "names", OM_string_type, 1, variable, 0, -1);
  c.sub = OM_create_attribute(c.owner, "sub", OM_pointer_type, 0, nullptr, OM_subobject_property,
                              -1);
  c.friend_ = OM_create_attribute(c.owner, "friend", OM_pointer_type, 0, nullptr,
                                  OM_two_way_property, -1);
  c.parts = OM_create_attribute(c.owner, "parts", OM_pointer_type, 1, variable,
                                OM_subobject_property, -1);
  c.links = OM_create_attribute(c.owner, "links", OM_pointer_type, 1, variable,
                                OM_two_way_property, -1);
  c.watched = OM_create_attribute(c.owner, "watched", OM_int_type, 1, variable, 0x800000, -1);
  c.opt_int = OM_create_attribute(c.owner, "opt_int", OM_int_type, 0, nullptr,
                                  OM_optional_property, -1);
  c.opt_ptr = OM_create_attribute(c.owner, "opt_ptr", OM_pointer_type, 0, nullptr,
                                  OM_optional_property | OM_two_way_property, -1);
  c.opt_parts = OM_create_attribute(c.owner, "opt_parts", OM_pointer_type, 1, four,
                                    OM_optional_property | OM_subobject_property, -1);
  c.count = OM_create_attribute(c.owner, "count", OM_int_type, 0, nullptr, 0, -1);
  c.raw = OM_create_attribute(c.owner, "raw", OM_u_pointer_type, 0, nullptr, 0, -1);
  c.peer_only = OM_create_attribute(c.peer, "peer_only", OM_int_type, 0, nullptr, 0, -1);
  OM_initialise_class(c.owner);
  OM_initialise_class(c.part);
  OM_initialise_class(c.peer);
  return c;
}

inline const OM_attribute_s* attribute_of(int class_id, int attribute_id) {
  return OM_ask_attribute_p(class_id, attribute_id);
}

inline void* field_of(const void* object, int offset) {
  void* p = nullptr;
  std::memcpy(&p, (const char*)object + offset, sizeof p);
  return p;
}

inline int instances(int class_id) { return OM_ask_world()->object_counts->values[class_id]; }

// Freed memory is not read: the sanitizer build keeps free blocks poisoned.
inline bool is_freed(const void* object) { return !OM_valid_pointer(object); }

// Notes written while one is alive, formatted.
class NoteCapture {
 public:
  NoteCapture() {
    notes().clear();
    ERROR_set_note_handler(handler);
  }
  ~NoteCapture() { ERROR_cancel_note_handler(); }
  NoteCapture(const NoteCapture&) = delete;
  NoteCapture& operator=(const NoteCapture&) = delete;
  static std::vector<std::string>& notes() {
    static std::vector<std::string> all;
    return all;
  }

 private:
  static void handler(const char*, int, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    notes().push_back(text);
  }
};

using om_methodic_test::address;

}  // namespace om_access_test

#endif
