// Object tags: the persistent handles of objects, taken lazily from the tag file of the
// object's root object.

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/check/om_check_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/dictionary/om_root_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/tag/tag.h"

namespace {


void log(const void* object) { OM__log_if_unlogged((OM_object_s*)object); }

bool is_a(const void* object, int class_id) {
  const int isa = ((const OM_object_s*)object)->isa;
  return class_id > 0 && OM_valid_class_id(isa) && OM_is_subclass(isa, class_id);
}

bool is_tagged(const void* object) {
  return object != nullptr && OM_valid_pointer(object) && is_a(object, OM_tagged_object_c);
}

bool holds_tag(const OM_tagged_object_s* object) {
  return (object->om_flags & (OM_owns_tag_flag | OM_tag_passed_to_stub_flag)) != 0;
}

// A stub holds its tag in the field tagged objects keep theirs in; other objects outside the
// tagged classes have a tag attribute of their own, read through typed access.
unsigned untagged_class_tag(const void* object) {
  if (OM_is_stub(object)) {
    const auto* stub = (const OM_stub_s*)object;
    return (stub->om_flags & OM_owns_tag_flag) != 0 ? stub->tag : 0;
  }
  return OM_ask_tag(object, ATT_tag);
}

// The tag manager asks whether the object of a tag is properly unloaded before it gives up a
// tag file: only a stub that passes its check is; what the check finds goes to the log.
bool stub_check(void* object) {
  if (!OM_is_stub(object)) return false;
  OM_check_control_s control = OM__log_check_control();
  return OM__check_stub((const OM_stub_s*)object, &control) == 0;
}

}  // namespace

unsigned OM__tag_version_of_object(void* object) {
  if (object == nullptr) ERROR_internal(ERROR_line, "asking version of NULL object");
  if (!is_a(object, OM_versioned_object_c)) return 0;
  int16_t major = 0;
  std::memcpy(&major,
              (const char*)object + OM_ask_attribute_offset(OM_versioned_object_c, ATT_major_version),
              sizeof major);
  return (unsigned)(uint16_t)major;
}

namespace {

void print_object(void* object) { OM_error_print_object(object); }

}  // namespace

void OM__init_object_tags(void) {
  unsigned char dm = 0;
  if (!TAG_ask_dm_of_name_tol("OM", &dm)) dm = TAG_register_data_manager("OM", TAG_file, TAG_id_type_b);
  OM__set_tag_data_manager_id(dm);
  static const TAG_callbacks_s callbacks = {OM_is_tag_loaded, stub_check, OM__tag_version_of_object,
                                            print_object};
  TAG_register_callbacks(&callbacks);
}

void OM_allocate_object_tag(void* object) {
  if (object == nullptr || !OM_valid_pointer(object))
    ERROR_raise(ERROR_line, OM__code_not_tagged_object, "invalid object pointer &%p", object);
  if (!is_a(object, OM_tagged_object_c)) {
    const int isa = ((const OM_object_s*)object)->isa;
    ERROR_raise(ERROR_line, OM__code_not_tagged_object,
                "object &%p (a %s) is not a subclass of OM_tagged_object_c", object,
                OM_valid_class_id(isa) ? OM_ask_class_name(isa) : "<invalid class>");
  }
  auto* tagged = (OM_tagged_object_s*)object;
  if (holds_tag(tagged)) ERROR_internal(ERROR_line, "object &%p has a tag already", object);
  const OM_root_object_s* root = OM_ask_root_object(object);
  if (root == nullptr || root->file_id == nullptr) {
    OM_error_print_object(object);
    ERROR_raise(ERROR_line, OM__code_no_file_root, "object &%p has no valid file_root", object);
  }
  log(object);
  const unsigned tag = TAG_create_tag_for_pointer(root->file_id, tagged->tag, 0, object);
  tagged->tag = tag;
  tagged->om_flags |= OM_owns_tag_flag;
}

unsigned OM_ask_object_tag(const void* object) {
  if (object == nullptr) return 0;
  if (!is_tagged(object)) return untagged_class_tag(object);
  const auto* tagged = (const OM_tagged_object_s*)object;
  if (!holds_tag(tagged)) OM_allocate_object_tag(const_cast<void*>(object));
  return tagged->tag;
}

unsigned OM_ask_object_tag_noalloc(const void* object) {
  if (object == nullptr) return 0;
  if (!is_tagged(object)) return untagged_class_tag(object);
  const auto* tagged = (const OM_tagged_object_s*)object;
  return holds_tag(tagged) ? tagged->tag : 0;
}

bool OM_is_tag_loaded(unsigned tag) {
  void* object = TAG_ask_pointer_of_tag(tag);
  if (object == nullptr) return false;
  return !(OM_valid_pointer(object) && OM_is_stub(object));
}

void OM_replace_object_tag(void* old_object, void* new_object) {
  // Only a tagged object can own the tag it is given; refused before the tag moves.
  if (!is_tagged(new_object)) {
    const bool valid = new_object != nullptr && OM_valid_pointer(new_object);
    const int isa = valid ? ((const OM_object_s*)new_object)->isa : 0;
    ERROR_raise(ERROR_line, OM__code_not_tagged_object,
                "object &%p (a %s) is not a subclass of OM_tagged_object_c", new_object,
                valid && OM_valid_class_id(isa) ? OM_ask_class_name(isa) : "<invalid class>");
  }
  const unsigned tag = OM_ask_object_tag(old_object);
  TAG_before_replace_pointer(tag);
  auto* old_tagged = (OM_tagged_object_s*)old_object;
  log(old_object);
  old_tagged->om_flags &= (uint16_t)~OM_owns_tag_flag;
  TAG_set_tag_pointer(tag, new_object);
  TAG_after_replace_pointer(tag);
  auto* new_tagged = (OM_tagged_object_s*)new_object;
  log(new_object);
  new_tagged->tag = tag;
  new_tagged->om_flags |= OM_owns_tag_flag;
}
