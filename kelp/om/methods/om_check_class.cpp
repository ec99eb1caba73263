// Class checks of pointers and tags: the guards that functions taking an object of one class
// put in front of their work.

#include "kelp/error/error.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/tag/tag.h"

namespace {

const char* class_name_of(int class_id) {
  const OM_class_s* klass = OM__live_class(class_id);
  return klass != nullptr ? OM__class_name(klass) : OM_ask_class_name(class_id);
}

bool derives_from(int class_id, int expected) {
  // The live test comes first, so an id without a live class answers false and never reaches
  // OM_is_subclass.
  return OM__live_class(class_id) != nullptr && OM_is_subclass(class_id, expected);
}

bool is_stub_class(int class_id) {
  return OM_stub_c > 0 && derives_from(class_id, OM_stub_c);
}

}  // namespace

void* OM_check_ptr_class(const char* file, int line, void* pointer, int class_id) {
  if (pointer == nullptr) return nullptr;
  if (!OM_valid_pointer(pointer))
    ERROR_raise(file, line, OM__code_bad_object, "&%p is not a valid OM object", pointer);
  const int isa = ((const OM_object_s*)pointer)->isa;
  if (!derives_from(isa, class_id)) {
    OM_error_print_object(pointer);
    ERROR_raise(file, line, OM__code_bad_object, "Object &%p is of class %s, not of class %s",
                pointer, class_name_of(isa), class_name_of(class_id));
  }
  return pointer;
}

unsigned OM_check_tag_class(const char* file, int line, unsigned tag, int class_id) {
  if (tag == NULL_TAG || !TAG_allocated_tag(tag)) return tag;
  void* object = TAG_ask_pointer_of_tag(tag);
  if (object == nullptr) return tag;
  if (!OM_valid_pointer(object))
    ERROR_raise(file, line, OM__code_bad_object, "%u resolves to &%p which is not a valid OM object",
                tag, object);
  const int isa = ((const OM_object_s*)object)->isa;
  // A stub recording OM_string_c passes for OM_string_c or OM_object_c and is refused for
  // OM_class_c. When the expected class is itself a stub class this branch is skipped, and the
  // stub's own isa is compared below.
  if (is_stub_class(isa) && !is_stub_class(class_id)) {
    const int recorded = ((const OM_stub_s*)object)->object_class;
    if (recorded != OM_null_class_id && !derives_from(recorded, class_id))
      ERROR_raise(file, line, OM__code_bad_object,
                  "Stub %u is for an object of class %s, not of class %s", tag,
                  class_name_of(recorded), class_name_of(class_id));
    return tag;
  }
  if (!derives_from(isa, class_id)) {
    OM_error_print_object(object);
    ERROR_raise(file, line, OM__code_bad_object,
                "Tag %u resolves to object &%p which is of class %s, not of class %s", tag, object,
                class_name_of(isa), class_name_of(class_id));
  }
  return tag;
}
